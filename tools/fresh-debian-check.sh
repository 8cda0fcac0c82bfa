#!/usr/bin/env bash
# Runs the README's test command, as it stands, on a minimal Debian 12 made for the purpose
# (debootstrap --variant=minbase bookworm: no make, no compiler, no sudo), with this tree's
# sources copied in, in each of these cases:
#
#   root      as root;
#   refused   as a user whom sudo does not let in (sudo installed): one line naming the packages;
#   sudo      as a user who may use sudo (without a password, as there is no one to type it);
#   nosudo    as a user on a system without sudo: one line naming the packages.
#
#   tools/fresh-debian-check.sh [--netns NAME] [--work DIR] [--keep] [--reuse-base] [CASE...]
#
# Needs root, and network access to the Debian archive that this machine's apt uses (the same
# mirror is used; debootstrap and slirp4netns are installed when missing). Everything runs in
# a network namespace, NAME or one of its own (made and removed again), that reaches the
# archive through slirp4netns and has its own loopback, so that the suite's port 6711 meets
# no other program's. Each case gets its own copy of the base system in DIR (default
# /var/tmp/dirlako-fresh), its root folder bind-mounted onto itself, /proc, /sys, /dev and a
# fresh /run mounted, in a mount namespace that ends with it; the copies are removed at the
# end unless --keep. --reuse-base takes the base system left by an earlier --keep run.
# Each case's output goes to DIR/<case>.log; the summary gives each case's time.
set -euo pipefail

self=$(realpath "$0")

# Internal: "--mounted ROOT COMMAND...", run inside the namespaces: mounts what the system in
# ROOT needs and runs the command there. The mounts go with the mount namespace.
if [ "${1:-}" = --mounted ]; then
  root=$2
  shift 2
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  exec chroot "$root" "$@"
fi

src=$(cd "$(dirname "$self")/.." && pwd)
ns=""
work=/var/tmp/dirlako-fresh
keep=0
reuse=0
cases=()
while [ $# -gt 0 ]; do
  case $1 in
    --netns) ns=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --reuse-base) reuse=1; shift ;;
    root | refused | sudo | nosudo) cases+=("$1"); shift ;;
    *) echo "fresh-debian-check.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(root refused sudo nosudo)

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian-check.sh: needs root (debootstrap, chroot, namespaces)" >&2; exit 1; }

# The command exactly as the README gives it: its first indented line that ends in make test.
command=$(grep -m1 -E '^    .*make test( |$)' "$src/README.md" | sed -E 's/^    //; s/ +#.*$//')
[ -n "$command" ] || { echo "fresh-debian-check.sh: no test command found in README.md" >&2; exit 1; }
grep -qxF "$command" "$src/.ci/run" || { echo "fresh-debian-check.sh: .ci/run does not run \"$command\"" >&2; exit 1; }

# The Debian mirror that this machine's apt uses for bookworm.
mirror=$(
  { grep -hs -E '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '$3 == "bookworm" { print $2 }'
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] && awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ { print uri }' "$f"
    done; } | head -n 1
)
[ -n "$mirror" ] || { echo "fresh-debian-check.sh: no bookworm mirror in this machine's apt sources" >&2; exit 1; }

sh "$src/tools/install-deps.sh" debootstrap slirp4netns iproute2

mkdir -p "$work"
made_ns=0
slirp=""
roots=()
cleanup() {
  [ -z "$slirp" ] || { kill "$slirp" 2> /dev/null || true; wait "$slirp" 2> /dev/null || true; }
  [ "$made_ns" -eq 0 ] || ip netns del "$ns" 2> /dev/null || true
  if [ "$keep" -eq 0 ]; then
    for r in "${roots[@]}"; do rm -rf --one-file-system "$r"; done
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if [ -z "$ns" ]; then ns=dlkfresh$$; fi
if ! ip netns list | grep -qw "^$ns"; then
  ip netns add "$ns"
  made_ns=1
fi
ip -n "$ns" link set lo up
# The namespace's way out: a tap device whose far end is slirp4netns in this namespace, which
# makes the connections here as an ordinary program does (no forwarding, no firewall rules).
slirp4netns --configure --mtu=65520 --disable-host-loopback --netns-type=path "/run/netns/$ns" tap0 \
  > "$work/slirp.log" 2>&1 &
slirp=$!
for _ in $(seq 100); do
  ip -n "$ns" -4 route show default 2> /dev/null | grep -q tap0 && break
  kill -0 "$slirp" 2> /dev/null || { cat "$work/slirp.log" >&2; exit 1; }
  sleep 0.1
done
ip -n "$ns" -4 route show default | grep -q tap0 || { echo "fresh-debian-check.sh: slirp4netns did not come up" >&2; exit 1; }

in_ns() { ip netns exec "$ns" "$@"; }
in_root() { local root=$1; shift; in_ns "$self" --mounted "$root" "$@"; }

base=$work/base
declare -A took result
if [ "$reuse" -eq 1 ] && [ -e "$base/.dirlako-base" ]; then
  echo "== Base system: reusing $base"
else
  rm -rf --one-file-system "$base"
  echo "== Base system: debootstrap --variant=minbase bookworm from $mirror"
  start=$SECONDS
  in_ns debootstrap --variant=minbase bookworm "$base" "$mirror" > "$work/debootstrap.log" 2>&1 \
    || { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
  took[base]=$((SECONDS - start))
  touch "$base/.dirlako-base"
  echo "   took ${took[base]} s"
fi
[ "$keep" -eq 1 ] || roots+=("$base")
for tool in make g++ cmake sudo git; do
  if chroot "$base" sh -c "command -v $tool" > /dev/null; then
    echo "fresh-debian-check.sh: the base system has $tool; it should not" >&2
    exit 1
  fi
done

# The sources as they are in this tree (tracked and new files, not the build folders or git's).
copy_sources() { # into folder, owner
  mkdir -p "$1"
  if git -C "$src" rev-parse --git-dir > /dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard \
      | tar -C "$src" --null --files-from=- -cf - | tar -C "$1" -xf -
  else
    tar -C "$src" --exclude='./build*' -cf - . | tar -C "$1" -xf -
  fi
  chown -R "$2" "$1"
}

new_root() { # case name: a fresh copy of the base system in $root
  root=$work/$1
  rm -rf --one-file-system "$root"
  cp -a "$base" "$root"
  roots+=("$root")
  # debootstrap writes no /etc/hosts; an installed system has one, with its own name (which
  # sudo looks up).
  [ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(hostname)" > "$root/etc/hosts"
}

path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
user_path=/usr/local/bin:/usr/bin:/bin
# The README's command from the copied sources, as root or as a user, with nothing of this
# shell's environment but the build's parallelism (make takes JOBS from the environment).
run_as_root() { # root folder, log
  in_root "$1" /usr/bin/env -i HOME=/root PATH=$path TERM=dumb JOBS=6 \
    sh -c "cd /root/dirlako && $command" > "$2" 2>&1 < /dev/null
}
run_as_user() { # root folder, user, log
  in_root "$1" /usr/bin/env -i PATH=$path /usr/sbin/runuser -u "$2" -- \
    /usr/bin/env -i HOME="/home/$2" USER="$2" LOGNAME="$2" PATH=$user_path TERM=dumb JOBS=6 \
    sh -c "cd ~/dirlako && $command" > "$3" 2>&1 < /dev/null
}
add_user() { # root folder, user
  chroot "$1" useradd --create-home --shell /bin/sh "$2"
  copy_sources "$1/home/$2/dirlako" "$(chroot "$1" id -u "$2"):$(chroot "$1" id -g "$2")"
}
installed() { # root folder, package
  chroot "$1" dpkg-query -W -f='${Status}' "$2" 2> /dev/null | grep -q "install ok installed"
}

# What a case must end with. A set-up that may install: the suite passed. One that may not:
# it failed, its last line names make and the rest of the packages to ask for, and nothing
# was installed.
judge_passed() { # log
  grep -q "^100% tests passed" "$1"
}
judge_asked() { # status, log, root folder
  [ "$1" -ne 0 ] && tail -n 1 "$2" | grep -q "ask your administrator to install these Debian packages: make .*qt6-base-dev" \
    && ! installed "$3" make
}

sudo_root=""
for c in "${cases[@]}"; do
  log=$work/$c.log
  echo "== $c: $command"
  case $c in
    root)
      new_root root
      copy_sources "$root/root/dirlako" 0:0
      start=$SECONDS; status=0
      run_as_root "$root" "$log" || status=$?
      took[$c]=$((SECONDS - start))
      if [ "$status" -eq 0 ] && judge_passed "$log"; then result[$c]=passed; else result[$c]="FAILED (exit $status)"; fi
      ;;
    refused | sudo)
      if [ -z "$sudo_root" ]; then
        new_root sudo
        sudo_root=$root
        # sudo, and then the package lists and the archives gone again, as on a fresh system.
        in_root "$sudo_root" /usr/bin/env -i PATH=$path DEBIAN_FRONTEND=noninteractive sh -c \
          'apt-get update -q && apt-get install -y -q sudo && apt-get clean && rm -rf /var/lib/apt/lists/*' \
          > "$work/sudo-setup.log" 2>&1 || { tail -n 20 "$work/sudo-setup.log" >&2; exit 1; }
        add_user "$sudo_root" dlkuser
        echo 'dlkuser ALL=(ALL:ALL) NOPASSWD: ALL' > "$sudo_root/etc/sudoers.d/dlkuser"
        chmod 0440 "$sudo_root/etc/sudoers.d/dlkuser"
        add_user "$sudo_root" dlkother
      fi
      root=$sudo_root
      start=$SECONDS; status=0
      if [ "$c" = sudo ]; then
        run_as_user "$root" dlkuser "$log" || status=$?
        took[$c]=$((SECONDS - start))
        if [ "$status" -eq 0 ] && judge_passed "$log"; then result[$c]=passed; else result[$c]="FAILED (exit $status)"; fi
      else
        installed "$root" make && { echo "fresh-debian-check.sh: run refused before sudo" >&2; exit 2; }
        run_as_user "$root" dlkother "$log" || status=$?
        took[$c]=$((SECONDS - start))
        if judge_asked "$status" "$log" "$root"; then result[$c]="stopped as expected"; else result[$c]="FAILED (exit $status)"; fi
      fi
      ;;
    nosudo)
      new_root nosudo
      add_user "$root" dlkuser
      start=$SECONDS; status=0
      run_as_user "$root" dlkuser "$log" || status=$?
      took[$c]=$((SECONDS - start))
      if judge_asked "$status" "$log" "$root"; then result[$c]="stopped as expected"; else result[$c]="FAILED (exit $status)"; fi
      ;;
  esac
  echo "   ${result[$c]} in ${took[$c]} s; last lines of $log:"
  tail -n 3 "$log" | sed 's/^/     /'
done

echo "== Summary (work folder $work, namespace $ns)"
[ -z "${took[base]:-}" ] || echo "   base system: ${took[base]} s"
failed=0
for c in "${cases[@]}"; do
  echo "   $c: ${result[$c]}, ${took[$c]} s"
  case ${result[$c]} in FAILED*) failed=1 ;; esac
done
exit "$failed"

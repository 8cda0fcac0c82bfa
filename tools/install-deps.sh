#!/bin/sh
# Installs the Debian packages given as arguments that are not installed yet, and says which.
# Does nothing when everything is there. Needs only the shell and what every Debian system
# has (dpkg-query, apt-get), so that it can also bring make itself:
#
#   sh tools/install-deps.sh make && make test
#
# As root it runs apt-get itself; otherwise through sudo (which asks for the user's password
# once, if it asks at all). Where neither is possible it says in one line which packages to
# ask the administrator for, and fails.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=""
for p in "$@"; do
  installed "$p" || missing="$missing $p"
done
if [ -z "$missing" ]; then
  echo "Packages: all there ($*)"
  exit 0
fi
ask() {
  # Without make, make cannot ask for the rest yet: the line names as well what is missing of
  # the Makefile's PACKAGES and TEST_PACKAGES, so that one request is enough for make run and
  # make test.
  case " $missing " in
    *" make "*)
      for p in $(sed -n -E 's/^(TEST_)?PACKAGES[[:space:]]*\+?=//p' "$(dirname "$0")/../Makefile" 2>/dev/null); do
        case "$p" in *'$'*) continue ;; esac
        case " $missing " in *" $p "*) ;; *) installed "$p" || missing="$missing $p" ;; esac
      done ;;
  esac
  echo "Not root and $1: ask your administrator to install these Debian packages:$missing" >&2
  exit 1
}
if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif ! command -v sudo > /dev/null 2>&1; then
  ask "no sudo"
elif ! sudo -v; then
  # sudo said why (not in the sudoers file, no password given, no terminal to ask on).
  ask "sudo refused"
else
  SUDO="sudo"
fi
echo "Installing the missing packages:$missing"
# Another apt-get that holds the package lock is waited for rather than failed on.
wait_lock="-o DPkg::Lock::Timeout=600"
$SUDO apt-get $wait_lock update -q || exit 1
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get $wait_lock install -y -q $missing

#!/bin/sh
# Builds the Debian package twice from one commit (HEAD unless COMMIT names another), each time
# from a fresh copy of its tree (git archive) and in a build folder of its own, the two laid out
# differently (other paths, other lengths, the build folder inside the copy and outside it),
# with SOURCE_DATE_EPOCH set (to the commit's time unless it is set already), and compares the
# two packages byte for byte. Exit status 0 when they are the same; otherwise the members and
# files that differ are named.
#
#   tools/check-reproducible.sh [work folder]     # a new temporary folder unless given
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
commit=${COMMIT:-HEAD}
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct "$commit")
fi
export SOURCE_DATE_EPOCH
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Builds the package from a copy of the commit in $1, in the build folder $2; the package's path
# goes to standard output.
build() {
    rm -rf "$1" "$2"
    mkdir -p "$1"
    git -C "$top" archive --format=tar "$commit" | tar -xf - -C "$1"
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$2" -j "$jobs" >/dev/null
    (cd "$2" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed in $2" >&2; exit 1; }
    ls "$2"/dirlako_*.deb
}
one=$(build "$work/one/src" "$work/one/build")
two=$(build "$work/the-other-copy/sources" "$work/the-other-copy/sources/out/of/the/way")

if cmp -s "$one" "$two"; then
    echo "$(git -C "$top" rev-parse --short "$commit") gives the same package twice (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH): $(sha256sum "$one" | cut -d' ' -f1)"
    exit 0
fi

# What differs: the members of the .deb, the files in them, and their listed times.
echo "the two packages differ: $one $two" >&2
for deb in "$one" "$two"; do
    rm -rf "$deb.unpacked"
    mkdir -p "$deb.unpacked/control" "$deb.unpacked/data"
    (cd "$deb.unpacked" && ar x "$deb" && tar -xf control.tar.* -C control && tar -xf data.tar.* -C data &&
        ar tv "$deb" >members && tar -tvf data.tar.* --full-time >list)
done
diff -r "$one.unpacked" "$two.unpacked" >&2 || true
exit 1

#!/bin/sh
# Installs the Debian packages given as arguments that are not installed yet.
# Uses sudo when not run as root. Does nothing when everything is there.
missing=""
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
$SUDO apt-get update -q || exit 1
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing

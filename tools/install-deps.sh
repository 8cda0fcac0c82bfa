#!/bin/sh
# Installs the Debian packages given as arguments that are not installed yet, and says which.
# Uses sudo when not run as root. Does nothing when everything is there.
missing=""
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -z "$missing" ]; then
  echo "Packages: all there ($*)"
  exit 0
fi
echo "Installing the missing packages:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
# Another apt-get that holds the package lock is waited for rather than failed on.
wait_lock="-o DPkg::Lock::Timeout=600"
$SUDO apt-get $wait_lock update -q || exit 1
DEBIAN_FRONTEND=noninteractive $SUDO apt-get $wait_lock install -y -q $missing

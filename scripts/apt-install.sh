#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet, showing apt's progress.
# Used by setup.sh and setup-test.sh. Runs apt-get as root, or through sudo.
set -euo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Progress goes to standard error, so a caller's standard output stays its own.
# Another install on the machine may hold dpkg's lock for a while: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock[@]}" update >&2
$SUDO apt-get "${lock[@]}" install -y --no-install-recommends "${missing[@]}" >&2

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# apt-install.sh PACKAGE...: installs those of the Debian packages that are
# not installed yet, as root or through sudo. Waits for another apt-get's
# lock rather than failing on it, and reads the package lists first when a
# new machine has none yet.
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }
echo "-- installing ${missing[*]}"
apt_get install -y -q "${missing[@]}" || { apt_get update -q && apt_get install -y -q "${missing[@]}"; }

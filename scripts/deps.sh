#!/usr/bin/env bash
# Installs the Debian packages quellmark needs to build, run and test,
# asking apt only for the ones that are missing.
set -euo pipefail

PACKAGES=(
  cmake g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev openssl ca-certificates
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth xdotool dbus dbus-x11 python3 python3-dbus python3-gi gir1.2-gtk-3.0
  xfce4-panel
  xdg-utils
  libhowardhinnant-date-dev tzdata chromium
  # The macOS layer's compile check: clang against GNUstep's AppKit headers.
  clang libgnustep-gui-dev
)
# The dashboard's browser test runs on Node; a machine that has node and npm
# from elsewhere keeps them.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

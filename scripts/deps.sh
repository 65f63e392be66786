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
  # quellmark-server's PostgreSQL store, and the server its tests start.
  libpq-dev postgresql-15
  # The macOS layer's compile check: clang against GNUstep's AppKit headers.
  clang libgnustep-gui-dev
  # Tests only: the fuzz targets (Debian's clang and its libFuzzer) and memcheck.
  libclang-rt-14-dev valgrind
)
# The dashboard's browser test runs on Node; a machine that has node and npm
# from elsewhere keeps them.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The dashboard's chart library, pinned by its lockfile and compiled into
# quellmark-server.
dashboard="$(dirname "$0")/../src/server/dashboard"
if [ ! -f "$dashboard/node_modules/uplot/package.json" ]; then
  npm ci --prefix "$dashboard" --no-audit --no-fund --loglevel=error
fi

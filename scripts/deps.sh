#!/usr/bin/env bash
# Installs the Debian packages quellmark needs, asking apt only for the ones
# that are missing.
#   scripts/deps.sh run    what building, packaging and running need
#   scripts/deps.sh test   all of that, and what the test suite and the
#                          benchmarks use on top
# RUN_PACKAGES: what a build with -DQUELLMARK_TESTS=OFF compiles and links
# against, what packaging it takes, and what the programs call at run time.
# TEST_PACKAGES: what only the tests, the benchmarks or the package check use
# (a test database server, a browser, another compiler, ...).
set -euo pipefail

RUN_PACKAGES=(
  cmake g++ pkg-config make
  libsimdjson-dev nlohmann-json3-dev libsqlite3-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev ca-certificates
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev xdg-utils
  libhowardhinnant-date-dev tzdata
  # quellmark-server's PostgreSQL store
  libpq-dev
  # CPack's Debian packages: dpkg-shlibdeps, dpkg-buildflags, file; manual pages
  dpkg-dev file help2man
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 openssl
  # the status item under a virtual display and a private session bus, and a real panel
  xvfb xauth xdotool dbus dbus-x11 python3 python3-dbus python3-gi gir1.2-gtk-3.0
  xfce4-panel
  # the dashboard's browser test
  chromium
  # the PostgreSQL server the store's tests start
  postgresql-15
  # the packages, checked with lintian and installed into a fresh Debian root
  lintian debootstrap
  # the macOS layer's compile check: clang against GNUstep's AppKit headers
  clang libgnustep-gui-dev
  # the fuzz targets (Debian's clang and its libFuzzer) and memcheck
  libclang-rt-14-dev valgrind
)

case "${1:-}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: deps.sh run|test" >&2
    exit 2
    ;;
esac
# The dashboard's chart library comes from npm (and the browser test runs on
# Node); a machine that has node and npm from elsewhere keeps them.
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

#!/usr/bin/env bash
# The Debian packages as a user gets them: built with cpack from BUILD_DIR,
# checked with lintian, installed with apt into a fresh Debian root made with
# debootstrap, used (the server unit's command, an account, the agent's upload
# against it), removed (nothing of theirs left running) and purged (nothing of
# theirs left but the server's data directory).
#   package_test.sh BUILD_DIR CACHE_DIR
# CACHE_DIR keeps the base root as a tarball and the downloaded packages, so
# that later runs neither bootstrap nor download again. Exits 77 (skipped)
# where no root can be made: not root, or no way to the Debian mirror.
set -euo pipefail

build_dir=$(realpath "$1")
cache_dir=$2
SKIP=77

step() { printf '\n== %s  (%s)\n' "$*" "$(date +%T)"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

step "Building the packages"
(cd "$build_dir" && rm -f ./*.deb && cpack -G DEB >cpack.log) || fail "cpack: see $build_dir/cpack.log"
debs=("$build_dir"/quellmark_*.deb "$build_dir"/quellmark-agent_*.deb "$build_dir"/quellmark-server_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "no package ${deb##*/}"
  dpkg-deb --field "$deb" Package Version Depends
done

step "lintian (errors fail the test; warnings are shown)"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian found errors"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing into a Debian root needs root (chroot, mount)."
  exit $SKIP
fi

# The Debian suites this machine's apt uses, as sources lines for the root:
# the mirror comes from the machine itself.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk -v codename="$codename" '$2 == codename || index($2, codename "-") == 1' | sort -u |
  awk '{ components[$1 " " $2] = components[$1 " " $2] " " $3 } END { for (s in components) print "deb " s components[s] }')
mirror=$(awk -v suite="$codename" '$3 == suite { print $2; exit }' <<<"$sources")
if [ -z "$codename" ] || [ -z "$mirror" ]; then
  echo "SKIPPED: this machine's apt names no Debian mirror for its release to bootstrap from."
  exit $SKIP
fi

mkdir -p "$cache_dir/archives/partial"
cache_dir=$(realpath "$cache_dir")
base="$cache_dir/$codename-minbase.tar"
if [ ! -f "$base" ]; then
  step "Bootstrapping a $codename root from $mirror (once; kept in $base)"
  staging=$(mktemp -d "$cache_dir/bootstrap.XXXXXX")
  if ! debootstrap --variant=minbase --cache-dir="$cache_dir/archives" "$codename" "$staging" "$mirror" \
    >"$cache_dir/debootstrap.log" 2>&1; then
    rm -rf "$staging"
    echo "SKIPPED: debootstrap could not make a root (no network to the mirror?): see $cache_dir/debootstrap.log"
    exit $SKIP
  fi
  tar -C "$staging" -cf "$base.partial" . && mv "$base.partial" "$base"
  rm -rf "$staging"
fi

root=$(mktemp -d "$build_dir/debian-root.XXXXXX")
# The processes whose root directory is the Debian root: only ours.
processes_in_root() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && echo "${proc#/proc/} $(tr '\0' ' ' <"$proc/cmdline")"
  done
  return 0
}
cleanup() {
  local pid
  for pid in $(processes_in_root | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null || true; done
  umount "$root/var/cache/apt/archives" "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
# apt in the root reaches the mirror as this machine's apt does.
mapfile -t proxies < <(env | grep -i '^\(http\|https\|no\)_proxy=' || true)
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "${proxies[@]}" "$@"
}
# The root has no terminals for dpkg to log through.
apt_in_root() { in_root apt-get -y -qq -o Dpkg::Use-Pty=0 "$@"; }
as_user() {
  local user=$1 home=$2
  shift 2
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="$home" "$@"
}

step "A fresh root"
tar -C "$root" -xf "$base"
chmod 0755 "$root"
mount -t proc proc "$root/proc"
mount --bind "$cache_dir/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '%s\n' "$sources" >"$root/etc/apt/sources.list"
mkdir "$root/debs" && cp "${debs[@]}" "$root/debs/"
debs_in_root=()
for deb in "${debs[@]}"; do debs_in_root+=("/debs/${deb##*/}"); done

step "apt install of the three packages"
apt_in_root update || fail "apt-get update in the root"
apt_in_root install --no-install-recommends "${debs_in_root[@]}" >"$build_dir/apt-install.log" ||
  fail "apt-get install: see $build_dir/apt-install.log"
rm -r "$root/debs"

step "Installed: every library found, the server's user and data directory"
for program in "$root"/usr/bin/quellmark "$root"/usr/bin/quellmark-agent "$root"/usr/bin/quellmark-server \
  "$root"/usr/lib/*/quellmark/quellmark-shell.so; do
  ! in_root ldd "${program#"$root"}" | grep 'not found' || fail "${program#"$root"} misses a library"
done
for program in quellmark quellmark-agent quellmark-server; do in_root "$program" --version; done
in_root getent passwd quellmark-server | grep -q ':/var/lib/quellmark-server:' || fail "no system user quellmark-server"
[ "$(in_root stat -c '%U %a' /var/lib/quellmark-server)" = "quellmark-server 700" ] || fail "data directory"

step "The server unit's command, as the unit's user"
unit="$root/usr/lib/systemd/system/quellmark-server.service"
command=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/127\.0\.0\.1:8787/127.0.0.1:$port/" "$root/etc/default/quellmark-server"
# As systemd does: the EnvironmentFile's variables, $NAME split into words.
as_user "$user" /var/lib/quellmark-server /bin/sh -c "set -a; . /etc/default/quellmark-server; exec $command" \
  >"$build_dir/server.log" 2>&1 &
for _ in $(seq 100); do
  grep -q listening "$build_dir/server.log" && break
  sleep 0.1
done
cat "$build_dir/server.log"
grep -q "listening on http://127.0.0.1:$port" "$build_dir/server.log" || fail "the server did not start"

step "An account, and the agent's upload against the server"
key=$(as_user "$user" /var/lib/quellmark-server quellmark-server add-user ada --tz UTC --data /var/lib/quellmark-server)
in_root useradd --create-home ada
mkdir -p "$root/home/ada/.quellmark" "$root/home/ada/.claude/projects/p"
printf '{"backend": "http://127.0.0.1:%s", "api_key": "%s"}\n' "$port" "$key" >"$root/home/ada/.quellmark/config.json"
printf '{"uuid": "u1", "sessionId": "s", "requestId": "r1", "timestamp": "%s", "message": {"id": "m1", "model": "claude-sonnet-4-5", "usage": {"input_tokens": 1000000, "output_tokens": 100000}}}\n' \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$root/home/ada/.claude/projects/p/s.jsonl"
in_root chown -R ada:ada /home/ada
agent_output=$(as_user ada /home/ada quellmark-agent --once) || fail "quellmark-agent --once: $agent_output"
echo "$agent_output"
grep -q '^Status: synced ' <<<"$agent_output" || fail "the agent did not sync"
grep -q '^All-time: \$[1-9]' <<<"$agent_output" || fail "the server did not count the upload"

step "apt remove: nothing of the packages left running"
apt_in_root remove quellmark quellmark-agent quellmark-server >>"$build_dir/apt-install.log"
left=$(processes_in_root)
[ -z "$left" ] || fail "still running after removal: $left"
echo "No process runs in the root."

step "apt purge: nothing of the packages left but the server's data"
# dpkg, since apt forgets a removed local package that kept no configuration.
in_root dpkg --purge quellmark quellmark-agent quellmark-server >>"$build_dir/apt-install.log"
remains=$(cd "$root" && find . -xdev \( -path ./home -o -path ./proc -o -path ./var/cache/apt/archives \) -prune \
  -o -name '*quellmark*' -print | sort)
echo "$remains"
[ -f "$root/var/lib/quellmark-server/quellmark.sqlite3" ] || fail "the data directory is gone"
! grep -v '^\./var/lib/quellmark-server' <<<"$remains" || fail "left behind (above)"
echo "package test passed"

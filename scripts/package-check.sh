#!/usr/bin/env bash
# Builds the Debian package from a build folder where the program is already built, checks it
# and starts the packaged program:
#   - cpack -G DEB (the binary as built there, stripped; nothing is compiled again);
#   - the control fields: dependencies computed from the binary, and apt resolves them;
#   - desktop-file-validate, appstreamcli validate --no-net and lintian, failing on errors (the
#     lintian tags that remain are printed; lintian runs beside the rest);
#   - the metainfo's id, newest release and screenshots against the desktop entry, the package
#     version, the Debian changelog and docs/screenshots/;
#   - the package unpacked into a scratch root (dpkg-deb -x: nothing outside it is touched), and
#     the program started from there under $DISPLAY with a fresh home and a private session bus,
#     until it moves from the splash to its first page in a window of the page size; then
#     SIGTERM, and a clean end: killed by that signal after its clean-up, no error logged.
#
#   bash scripts/package-check.sh [BUILD_DIR]     (default: build; needs DISPLAY)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath "${1:-build}")
: "${DISPLAY:?needs a display (scripts/test.sh starts Xvfb)}"
window_title="brisklore (Beta)"
patience=60  # seconds for each wait on the program, a guard against a hang only

fail() { echo "package check: $*" >&2; exit 1; }

scratch=$(mktemp -d)
app_pid="" bus_pid="" lintian_pid=""
cleanup() {
    [ -z "$lintian_pid" ] || kill -TERM "$lintian_pid" 2>/dev/null || true
    [ -z "$app_pid" ] || kill -KILL "$app_pid" 2>/dev/null || true
    [ -z "$bus_pid" ] || kill -TERM "$bus_pid" 2>/dev/null || true
    rm -rf "$scratch" 2>/dev/null || true  # a helper process of the engine may still be ending
}
trap cleanup EXIT

# The package, from the build as it is.
rm -f "$build"/brisklore_*.deb
cpack_log=$scratch/cpack.log
(cd "$build" && cpack -G DEB) >"$cpack_log" 2>&1 || { cat "$cpack_log"; fail "cpack failed"; }
debs=("$build"/brisklore_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb --field "$deb" Package Version Depends Recommends

version=$(dpkg-deb --field "$deb" Version)
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libwebkit2gtk-4.1-0* && $depends == *libc6* ]] ||
    fail "the dependencies do not come from the binary: Depends: $depends"
apt-get --simulate --quiet=2 install "$deb" >/dev/null || fail "apt cannot resolve the package's dependencies"

# lintian takes longest: it runs while the rest is checked.
lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 &
lintian_pid=$!

root=$scratch/root
dpkg-deb -x "$deb" "$root"

desktop_files=("$root"/usr/share/applications/*.desktop)
metainfo_files=("$root"/usr/share/metainfo/*.metainfo.xml)
[ ${#desktop_files[@]} -eq 1 ] && [ -f "${desktop_files[0]}" ] || fail "expected one desktop entry"
[ ${#metainfo_files[@]} -eq 1 ] && [ -f "${metainfo_files[0]}" ] || fail "expected one metainfo file"
desktop_file=${desktop_files[0]} metainfo=${metainfo_files[0]}
desktop-file-validate "$desktop_file"
appstreamcli validate --no-net "$metainfo"

# What no validator knows: the metainfo and the desktop entry name the same application, the
# newest release of the metainfo and of the changelog is the package's, and every screenshot
# is one of the README's.
app_id=$(basename "$desktop_file" .desktop)
[ "$(basename "$metainfo" .metainfo.xml)" = "$app_id" ] || fail "metainfo and desktop entry differ: $metainfo"
python3 - "$metainfo" "$app_id" "$version" "$source_dir/docs/screenshots" <<'EOF' || fail "metainfo"
import os, sys, xml.etree.ElementTree as ET
path, app_id, version, shots = sys.argv[1:]
root = ET.parse(path).getroot()
problems = []
if root.findtext("id") != app_id:
    problems.append(f"id {root.findtext('id')!r}, desktop entry {app_id!r}")
if root.findtext("launchable") != app_id + ".desktop":
    problems.append(f"launchable {root.findtext('launchable')!r}")
releases = root.findall("releases/release")
if not releases or releases[0].get("version") != version:
    problems.append(f"newest release {releases[0].get('version') if releases else None!r}, package {version!r}")
images = [image.text.strip() for image in root.iter("image")]
if not images:
    problems.append("no screenshot")
for image in images:
    if not os.path.isfile(os.path.join(shots, image.rsplit("/", 1)[-1])):
        problems.append(f"screenshot {image} is not in docs/screenshots")
for problem in problems:
    print("metainfo:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
# The pages as the program loads them: every file of templates/ but its documentation. (A
# missing partial would not stop the program: the page would show without it.)
pages=$root/usr/share/brisklore/templates
diff <(cd templates && find . -type f ! -name '*.md' | sort) <(cd "$pages" && find . -type f | sort) ||
    fail "the package's pages differ from templates/ (< only in templates/, > only in the package)"
diff -r --exclude='*.md' templates "$pages" >/dev/null || fail "a page in the package differs from templates/"
changelog_version=$(zcat "$root/usr/share/doc/brisklore/changelog.gz" | head -n 1 | sed -n 's/^brisklore (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "the changelog's newest entry is ${changelog_version:-missing}, the package $version"

# The packaged program, started as a user would start it, in a home of its own (so it shows
# the home page) and with a session bus of its own.
home=$scratch/home runtime=$scratch/runtime
mkdir -p "$home" "$runtime"
chmod 0700 "$runtime"
env_vars=(HOME="$home" TMPDIR="$scratch" XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$home/.config"
          XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"})
if command -v dbus-daemon >/dev/null; then
    dbus-daemon --session --nofork --address="unix:path=$runtime/bus" >/dev/null 2>&1 &
    bus_pid=$!
    for _ in $(seq $((patience * 10))); do [ -S "$runtime/bus" ] && break; sleep 0.1; done
    [ -S "$runtime/bus" ] || fail "the session bus did not start"
    env_vars+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus")
fi
log=$scratch/brisklore.log
env -i PATH=/usr/bin:/bin "${env_vars[@]}" "$root/usr/bin/brisklore" >"$log" 2>&1 &
app_pid=$!

# waits for a condition (a command), polling, up to `patience` seconds
wait_until() {
    local deadline=$((SECONDS + patience))
    until "$@"; do
        kill -0 "$app_pid" 2>/dev/null || { cat "$log"; fail "the program ended early"; }
        [ $SECONDS -lt $deadline ] || { cat "$log"; fail "timed out waiting for: $*"; }
        sleep 0.1
    done
}
logged() { grep -q -- " - brisklore - $1\$" "$log"; }
page_sized() { xwininfo -name "$window_title" 2>/dev/null | grep -q 'Width: 1250'; }

wait_until logged "INFO - Transitioning from splash to main content"
wait_until page_sized
echo "the packaged program shows its first page"

kill -TERM "$app_pid"
deadline=$((SECONDS + patience))
while kill -0 "$app_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
status=0
kill -0 "$app_pid" 2>/dev/null && { cat "$log"; fail "still running $patience s after SIGTERM"; }
wait "$app_pid" || status=$?
app_pid=""
cat "$log"
[ $status -eq $((128 + 15)) ] || fail "ended with status $status, not by SIGTERM after its clean-up"
logged "INFO - Async event loop stopped" || fail "no clean-up logged"
! grep -Eq ' - (ERROR|CRITICAL) - ' "$log" || fail "errors logged"

lintian_status=0
wait "$lintian_pid" || lintian_status=$?
lintian_pid=""
echo "lintian:"
grep -v '^running with root privileges' "$scratch/lintian.log" || true
[ $lintian_status -eq 0 ] || fail "lintian reports errors"
echo "package check passed"

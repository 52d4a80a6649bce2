#!/usr/bin/env bash
# Installs the build into its configured prefix and uses it from there alone, as a user would:
# no plug-in path, no library path, nothing of the build folder.
#   check-install.sh <build dir> <prefix> <source dir> [extra compiler flags...]
set -euo pipefail
build=$1 prefix=$2 src=$3
shift 3
extra_flags=("$@")

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Only the prefix: what the environment could point elsewhere is cleared.
run() {
  env -u NMB_PLUGIN_PATH -u NMB_PLUGIN_SYSTEM_PATH -u NMB_VALIDATE_PLUGIN_PATH -u NMB_VALIDATE_SCENARIOS_PATH \
    -u NMB_VALIDATE_SCENARIO -u NMB_VALIDATE_CONFIG -u LD_LIBRARY_PATH HOME="$work/home" XDG_DATA_HOME="$work/home" \
    "$@"
}

# Nothing installed names the build folder: neither the pkg-config files nor a run path.
if grep -rl -- "$build" "$prefix"/lib/pkgconfig; then fail "pkg-config files name the build folder"; fi
while IFS= read -r -d '' f; do
  if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -q -- "$build"; then
    fail "$f has a run path into the build folder"
  fi
done < <(find "$prefix" -type f \( -name '*.so*' -o -path '*/bin/*' \) -print0)

# A program built with pkg-config's flags alone.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
read -r -a flags <<<"$(pkg-config --cflags --libs nmbvalidate-1.0)"
c++ -std=c++20 "${extra_flags[@]}" "$src/tests/install/installed-validate.cpp" -o "$work/installed_validate" \
  "${flags[@]}" -Wl,-rpath,"$prefix/lib"
run "$work/installed_validate" || fail "the program built against the installed library did not run"
pkg-config --exists nmbsctp-1.0 || fail "no pkg-config file for nmbsctp-1.0"

# The installed tools on a clip made by the installed y4m plug-in.
clip="$work/clip.y4m"
run "$prefix/bin/nmb-launch-1.0" -q \
  "testvideosrc num-buffers=10 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! y4menc ! filesink location=$clip" >/dev/null || fail "nmb-launch-1.0 could not write a YUV4MPEG2 clip"
head -c 10 "$clip" | grep -q '^YUV4MPEG2' || fail "the clip has no YUV4MPEG2 header"
run "$prefix/bin/nmb-validate-1.0" "filesrc location=$clip ! y4mdec ! fakesink" >"$work/validate.out" 2>&1 ||
  { cat "$work/validate.out"; fail "nmb-validate-1.0 failed on the y4m clip"; }

# A scenario placed in the installed scenarios folder is found by its name.
scenarios="$prefix/share/nembra-1.0/validate/scenarios"
[ -d "$scenarios" ] || fail "no installed scenarios folder"
printf 'description, summary="installed check"\nstop, playback-time=0.1\n' >"$scenarios/installed-check.scenario"
run "$prefix/bin/nmb-validate-1.0" --list-scenarios >"$work/list.out" 2>&1 || true
grep -q "installed-check" "$work/list.out" || { cat "$work/list.out"; fail "the installed scenario is not listed"; }
run "$prefix/bin/nmb-validate-1.0" --set-scenario installed-check "filesrc location=$clip ! y4mdec ! fakesink sync=true" \
  >"$work/scenario.out" 2>&1 || { cat "$work/scenario.out"; fail "the installed scenario did not run"; }
grep -q 'Executing `stop`' "$work/scenario.out" || { cat "$work/scenario.out"; fail "the installed scenario's action did not run"; }
echo "installed tree in $prefix works on its own"

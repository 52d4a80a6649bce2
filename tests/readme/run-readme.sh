#!/usr/bin/env bash
# Runs every command block of the README fenced as "sh", in order, in one shell, from an installed
# prefix and an empty folder, as a user following the README would. (The "bash" blocks build and
# install; install.prefix and the test command run those.)
#   run-readme.sh <README.md> <installed prefix>
set -euo pipefail
readme=$1 prefix=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0; next } inside { print }' "$readme" >"$work/commands.sh"
[ -s "$work/commands.sh" ] || { echo "FAIL: no sh blocks in $readme" >&2; exit 1; }

cd "$work"
mkdir run
cd run
env -u NMB_PLUGIN_PATH -u NMB_PLUGIN_SYSTEM_PATH -u NMB_VALIDATE_PLUGIN_PATH -u NMB_VALIDATE_SCENARIOS_PATH \
  -u NMB_VALIDATE_SCENARIO -u NMB_VALIDATE_CONFIG -u NMB_DEBUG_DUMP_DOT_DIR -u LD_LIBRARY_PATH \
  HOME="$work/home" XDG_DATA_HOME="$work/home" PREFIX="$prefix" \
  bash -euo pipefail -x "$work/commands.sh"
echo "every README command ran"

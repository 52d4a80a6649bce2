#!/usr/bin/env bash
# The layer check passes the library as it stands and fails, naming the place, on each kind of
# fault added to a copy of it: a lower layer including a higher layer's private or public header,
# and a public header that no layer lists.
# Usage: check_layers_catches.sh CHECK-SCRIPT LIBRARY-FOLDER
set -euo pipefail
check=$1
library=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bash "$check" "$library" >/dev/null

# file to add to | line added | what the check must say
cases=(
  'base/output.cpp|#include "nmb/validate/scenario/scenario-private.h"|base/output.cpp:[0-9]*: layer base includes nmb/validate/scenario/scenario-private.h of layer scenario'
  'monitor/pad-monitor-peers.cpp|#include <nmb/validate/scenario.h>|monitor/pad-monitor-peers.cpp:[0-9]*: layer monitor includes nmb/validate/scenario.h of layer scenario'
  'config/utils.cpp|#  include "nmb/validate/monitor/pad-monitor-private.h"|config/utils.cpp:[0-9]*: layer config includes nmb/validate/monitor/pad-monitor-private.h of layer monitor'
  'stray.h|#pragma once|stray.h: belongs to no layer'
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  rm -rf "$scratch/lib"
  cp -r "$library" "$scratch/lib"
  echo "$line" >>"$scratch/lib/$file"
  if output=$(bash "$check" "$scratch/lib" 2>&1); then
    echo "not caught: '$line' in $file"
    failed=1
  elif ! grep -q "$expected" <<<"$output"; then
    echo "'$line' in $file: expected /$expected/, got:"
    echo "$output"
    failed=1
  fi
done
exit $failed

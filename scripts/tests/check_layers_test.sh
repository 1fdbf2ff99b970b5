#!/usr/bin/env bash
# The layer check on a small tree: it passes on downward, peer and test-only includes, and fails naming the
# file, the line and the include for an upward one, for an include out of the command-line client, and for a
# folder it does not know.
set -euo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/check-layers.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
failures=0

put() {  # put PATH LINE...: writes a file of the fixture tree
  mkdir -p "$(dirname "$tree/$1")"
  local path="$1"
  shift
  printf '%s\n' "$@" > "$tree/$path"
}

expect() {  # expect pass|fail NAME [TEXT...]: runs the check and looks for each TEXT in its output
  local want="$1" name="$2" out rc=0
  shift 2
  out="$(bash "$check" "$tree" 2>&1)" || rc=$?
  if { [ "$want" = pass ] && [ "$rc" -ne 0 ]; } || { [ "$want" = fail ] && [ "$rc" -ne 1 ]; }; then
    echo "FAIL $name: expected $want, exit $rc:"
    echo "$out"
    failures=$((failures + 1))
    return
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "FAIL $name: output lacks '$text':"
      echo "$out"
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok   $name"
}

put src/util/json.h '#pragma once' '#include <string>'
put src/shell/shell.h '#pragma once' '#include "util/json.h"' '#include "net/http_client.h"'
put src/net/http_client.h '#pragma once' '#include "shell/shell.h"'
put src/database/pool.h '#pragma once' '#include "util/json.h"' '#include <net/if.h>'
put src/database/pool.cpp '#include "database/pool.h"' '#include "pool.h"'
put src/audio/capture/track.cpp '#include "../common/helpers.h"' '#include "database/pool.h"'
put src/audio/common/helpers.h '#pragma once'
put src/app/entry.cpp '#include "audio/common/helpers.h"'
put src/util/tests/json_test.cpp '#include "app/entry.h"'
put bench/pool_bench.cpp '#include "app/entry.h"'
put src/app/entry.h '#pragma once'
put cli/main.cpp '#include "cli/args.h"'
put cli/args.h '#pragma once'
expect pass "downward, peer, relative, system and test-only includes"

put src/util/log.cpp '#include "util/json.h"' '' '#include "database/pool.h"'
expect fail "an upward include" 'src/util/log.cpp:3: includes "database/pool.h" of database, above util'
rm "$tree/src/util/log.cpp"

put src/database/rows.h '#pragma once' '#include "../audio/common/helpers.h"'
expect fail "an upward include written relative to the file" \
  'src/database/rows.h:2: includes "../audio/common/helpers.h" of audio, above database'
rm "$tree/src/database/rows.h"

put cli/args.h '#pragma once' '#include "util/json.h"'
expect fail "the command-line client including a desktop header" \
  'cli/args.h:2: includes "util/json.h" of util, but cli includes only its own headers'
put cli/args.h '#pragma once'

put src/mystery/thing.cpp '#include "util/json.h"'
expect fail "a folder missing from the order" 'mystery: folder not in the layer order'
rm -r "$tree/src/mystery"

expect pass "the tree once the planted includes are gone"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "check-layers fixture: all cases passed"

#!/usr/bin/env bash
# A compiler launcher (CMAKE_<LANG>_COMPILER_LAUNCHER) that runs the compile and records what it cost:
#   <user+sys CPU seconds> <wall seconds> <object file>
# one line a compile, appended to the file named by the first argument. The line is one short write, so
# compiles running side by side never interleave their lines.
log=$1
shift
exec 3>&2 4>&1
TIMEFORMAT='%R %U %S'
# The compile's own output goes to the launcher's stdout and stderr; only time's report is captured.
cost=$( { time "$@" 2>&3 1>&4; } 2>&1 )
rc=$?
out="?"
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
read -r wall user sys <<<"$cost"
awk -v w="$wall" -v u="$user" -v s="$sys" -v o="$out" 'BEGIN { printf "%.3f %.3f %s\n", u + s, w, o }' >> "$log"
exit $rc

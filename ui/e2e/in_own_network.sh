#!/bin/sh
# Runs a command (an end-to-end test) inside a network namespace of its own, made with an unprivileged user
# namespace: loopback up, and on it the two addresses of a private local network, CORVANE_E2E_LAN_ADDRESS for the
# program and CORVANE_E2E_DEVICE_ADDRESS for a device. Nothing inside reaches any other network, and ports taken
# inside (the program's fixed ones among them) never meet the host's, so tests run side by side and beside a
# program the developer has open.
#
# The X displays inside get a folder of sockets of their own too (a private /tmp/.X11-unix): a display's number
# is chosen by its abstract socket, which belongs to the network namespace, so a display inside and one outside
# can take the same number, and they must not also share its socket file: sharing it, a world's relaunched
# program hung in its X connection while another world with the same display number ran beside it.
#
# Where no such namespace can be made (no unprivileged user namespaces, `ip` refused inside one), the reason goes
# to standard error and the command runs on the host's loopback instead, holding a lock file (flock) so that
# such runs take turns, whoever started them. With --or-skip it exits 77 (CTest's SKIP_RETURN_CODE) instead:
# for a test that needs the namespace's addresses. Otherwise it exits with the command's own status.
#
#   ui/e2e/in_own_network.sh node --test ui/e2e/meetings.e2e.mjs
#   ui/e2e/in_own_network.sh --or-skip node --test ui/e2e/pairing.e2e.mjs
#   ui/e2e/in_own_network.sh --probe     # 0 when a namespace can be made here, else 1 and the reason
set -u

SKIP=77
LAN=10.77.0.1
DEVICE=10.77.0.2
HOST_LOCK=${TMPDIR:-/tmp}/corvane-e2e-host-loopback.lock

# Run inside the new namespace: its addresses and X socket folder, then the command.
INSIDE='
  if ! reason=$(ip link set lo up 2>&1 && ip addr add "$1/24" dev lo 2>&1 && ip addr add "$2/24" dev lo 2>&1); then
    echo "the namespace'"'"'s addresses cannot be set: $reason" >&2
    exit '"$SKIP"'
  fi
  if ! reason=$(mkdir -p /tmp/.X11-unix 2>&1 && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>&1); then
    echo "the namespace'"'"'s X socket folder cannot be made: $reason" >&2
    exit '"$SKIP"'
  fi
  export CORVANE_E2E_LAN_ADDRESS="$1" CORVANE_E2E_DEVICE_ADDRESS="$2"
  shift 2
  exec "$@"
'

# Why no namespace can be made here, on standard output; nothing when one can (made once, thrown away).
no_namespace_reason() {
  if ! command -v unshare > /dev/null 2>&1 || ! command -v ip > /dev/null 2>&1; then
    echo "unshare and ip (util-linux, iproute2) are needed"
    return
  fi
  if ! reason=$(unshare --user --map-root-user --net --mount sh -c "$INSIDE" sh "$LAN" "$DEVICE" true 2>&1); then
    echo "no network namespace can be made here (unprivileged user namespaces are off?): $reason"
  fi
}

or_skip=false
case "${1:-}" in
  --probe)
    reason=$(no_namespace_reason)
    [ -z "$reason" ] && exit 0
    echo "$reason" >&2
    exit 1
    ;;
  --or-skip)
    or_skip=true
    shift
    ;;
esac
if [ "$#" -eq 0 ]; then
  echo "usage: $0 [--or-skip] command [argument...] | $0 --probe" >&2
  exit 2
fi

reason=$(no_namespace_reason)
if [ -z "$reason" ]; then
  exec unshare --user --map-root-user --net --mount sh -c "$INSIDE" sh "$LAN" "$DEVICE" "$@"
fi
if $or_skip; then
  echo "skipped: this test runs in a network namespace of its own, and $reason" >&2
  exit "$SKIP"
fi
echo "in_own_network.sh: $reason; running on the host's loopback instead, one such run at a time" >&2
if command -v flock > /dev/null 2>&1; then
  exec flock --close "$HOST_LOCK" "$@"  # the command's own children never hold the lock
fi
exec "$@"

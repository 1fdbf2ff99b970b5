#!/bin/sh
# Runs a command (an end-to-end test) inside a network namespace of its own, made with an unprivileged user
# namespace: loopback up, and on it the two addresses of a private local network, CORVANE_E2E_LAN_ADDRESS for the
# program and CORVANE_E2E_DEVICE_ADDRESS for a device. Nothing inside reaches any other network, and ports taken
# inside never meet the host's.
#
# The X displays inside get a folder of sockets of their own too (a private /tmp/.X11-unix): a display's number
# is chosen by its abstract socket, which belongs to the network namespace, so a display inside and one outside
# can take the same number, and they must not also share its socket file: sharing it, a world's relaunched
# program hung in its X connection while another world with the same display number ran beside it.
#
# Exits 77 (CTest's SKIP_RETURN_CODE for such tests) with the reason on standard error when the namespace or its
# addresses cannot be made, as on a machine without user namespaces; otherwise with the command's own status.
#
#   ui/e2e/in_own_network.sh node --test ui/e2e/pairing.e2e.mjs
set -u

SKIP=77
LAN=10.77.0.1
DEVICE=10.77.0.2

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi
if ! command -v unshare > /dev/null 2>&1 || ! command -v ip > /dev/null 2>&1; then
  echo "skipped: this test runs in a network namespace of its own, which needs unshare and ip (util-linux, iproute2)" >&2
  exit "$SKIP"
fi
if ! reason=$(unshare --user --map-root-user --net --mount true 2>&1); then
  echo "skipped: no network namespace can be made here (unprivileged user namespaces are off?): $reason" >&2
  exit "$SKIP"
fi

exec unshare --user --map-root-user --net --mount sh -c '
  if ! reason=$(ip link set lo up 2>&1 && ip addr add "$1/24" dev lo 2>&1 && ip addr add "$2/24" dev lo 2>&1); then
    echo "skipped: the namespace'"'"'s addresses cannot be set: $reason" >&2
    exit '"$SKIP"'
  fi
  if ! reason=$(mkdir -p /tmp/.X11-unix 2>&1 && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>&1); then
    echo "skipped: the namespace'"'"'s X socket folder cannot be made: $reason" >&2
    exit '"$SKIP"'
  fi
  export CORVANE_E2E_LAN_ADDRESS="$1" CORVANE_E2E_DEVICE_ADDRESS="$2"
  shift 2
  exec "$@"
' sh "$LAN" "$DEVICE" "$@"

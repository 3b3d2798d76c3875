#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback up, so nothing the
# program under test sends (the page's fleet list from the built-in maker host) leaves the machine.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
TERVIK_NO_NETNS=1 exec "$@"

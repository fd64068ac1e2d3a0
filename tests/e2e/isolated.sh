#!/bin/sh
# Runs one e2e file in a network namespace of its own (made by `unshare --net`), so that the
# agent's packet-filter rules, policy routes and listeners never touch the host running the
# tests. Stand-ins listen on this namespace's loopback; tests may still make further
# namespaces with `ip netns`.
set -e
ip link set lo up
exec "$@"

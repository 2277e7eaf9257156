# Sourced by the tools that start servers on loopback.
#
#   free_port   prints a loopback port that no socket uses now. Other developers' tests share
#               this machine, so it picks at random below the system's range of ports for
#               outgoing connections (where a client's own port could take it at any moment)
#               and asks ss about sockets of every state, not only listening ones.

free_port() {
  local port low _
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "${low}" -gt 20000 ] 2>/dev/null || low=32768
  for _ in $(seq 1 50); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % (low - 20000)))
    if [ -z "$(ss -Htan "sport = :${port}")" ]; then
      echo "${port}"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Sourced by the tools that start servers on loopback.
#
#   free_port   prints a loopback port that nothing listens on now; other developers' tests
#               share this machine, so it picks at random among 20000-59999 and asks ss

free_port() {
  local port _
  for _ in $(seq 1 50); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if [ -z "$(ss -Htln "sport = :${port}")" ]; then
      echo "${port}"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

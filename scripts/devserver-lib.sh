# Sourced by the scripts that run the dev server on loopback (scripts/demo.sh, bench/).
#
# start_devserver BINARY WORK ADMIN_PASSWORD
#   Starts the dev server with its state in WORK/server and free ports, its ready line going to
#   WORK/server.out and its log to WORK/server.log; sets server_pid and ready (the ready line,
#   JSON). Fails, with the server's log on standard error, when it ends or is not ready in 60 s.
start_devserver() {
  local bin=$1 work=$2 password=$3
  IVRA_DEVSERVER_ADMIN_PASSWORD=$password \
    "$bin" --state "$work/server" --port 0 --control-port 0 \
    >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 600); do
    if [ -s "$work/server.out" ]; then
      ready=$(head -n1 "$work/server.out")
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; return 1; }
    sleep 0.1
  done
  echo "the dev server was not ready within 60 s" >&2
  return 1
}

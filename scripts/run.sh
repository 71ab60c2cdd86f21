#!/usr/bin/env bash
# Installs what is needed, builds, and starts the application against a network: the local
# devnet and the demo agent, unless a network already answers at the default address
# (localhost:8443). The application trusts the devnet's CA for this run only. What this
# script started is stopped when the application ends, and on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the application needs one." >&2
  exit 1
fi

bash scripts/install-deps.sh
# A build of its own with only what runs here: optimised, no tests, no benchmarks.
build=build-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target brisklore veltrane_devnet veltrane_demo_agent veltrane_cli

network_host=localhost
network_port=8443
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
devnet_data="$data_home/veltrane-devnet"
agent_data="$data_home/veltrane-demo-agent"

answers() { timeout 1 bash -c "exec 3<>/dev/tcp/$network_host/$network_port" 2>/dev/null; }

started=()
stop_started() {
  local pid
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  started=()
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if answers; then
  echo "run.sh: a network answers at $network_host:$network_port; using it."
else
  mkdir -p "$devnet_data" && chmod 700 "$devnet_data"
  "$build"/tools/devnet/veltrane-devnet --listen "$network_host:$network_port" --data "$devnet_data" \
    >"$devnet_data/devnet.out" 2>"$devnet_data/devnet.log" &
  started+=("$!")
  for _ in $(seq 100); do
    answers && break
    sleep 0.1
  done
  if ! answers; then
    echo "run.sh: the devnet did not start; see $devnet_data/devnet.log" >&2
    exit 1
  fi
  echo "run.sh: devnet at https://$network_host:$network_port (log and e-mail codes: $devnet_data/devnet.log, $devnet_data/mailbox.txt)"
  mkdir -p "$agent_data" && chmod 700 "$agent_data"
  SSL_CERT_FILE="$devnet_data/ca.pem" "$build"/tools/demo_agent/veltrane-demo-agent \
    --network "$network_host:$network_port" --data "$agent_data" 2>"$agent_data/agent.log" >/dev/null &
  started+=("$!")
  echo "run.sh: demo agent started (log: $agent_data/agent.log)"
fi

# The devnet's CA is trusted for this run of the application only.
app_env=()
if [ -f "$devnet_data/ca.pem" ]; then
  app_env=(SSL_CERT_FILE="$devnet_data/ca.pem")
fi
status=0
env "${app_env[@]}" "$build"/app/brisklore "$@" || status=$?
exit "$status"

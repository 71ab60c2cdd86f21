#!/usr/bin/env bash
# Installs what is needed, builds, and starts the application against a network: the local
# devnet and the demo agent, unless a network already answers at the default address
# (localhost:8443). The application trusts the devnet's CA for this run only. What this
# script started is stopped when the application ends, and on Ctrl-C.
#
# The program is built first and its window opens as soon as it is: the home page needs no
# network, so the devnet and the demo agent are built and started behind it. When ~/.veltrane
# holds a cell, the application connects at its start, and the devnet is built and started
# before the window instead. Each step prints one line; the compiler's output goes to a log
# in the build folder, whose end is shown when a build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*"; }

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  say "no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the application needs one." >&2
  exit 1
fi

say "installing the packages that are missing (scripts/install-deps.sh)"
bash scripts/install-deps.sh

# A build of its own with only what runs here: optimised, no tests, no benchmarks.
build=build-run
mkdir -p "$build"
say "configuring $build/"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_BUILD_TESTS=OFF \
    >"$build/configure.log" 2>&1; then
  tail -n 40 "$build/configure.log" >&2
  say "configuring failed; the whole output is in $build/configure.log" >&2
  exit 1
fi

# build_targets WHAT TARGET... : builds the targets, printing "run.sh: WHAT (done/all)" as
# Ninja goes (in place on a terminal, every tenth step otherwise); the compiler's output goes
# to $build/build.log, whose end is shown if the build fails.
show_failed_build() {
  tail -n 40 "$build/build.log" >&2
  say "building failed ($1); the whole output is in $build/build.log" >&2
}
build_targets() {
  local what=$1 line done=0 all=0 shown=-1 status=0
  shift
  set +e
  ninja -C "$build" "$@" 2>&1 | tee -a "$build/build.log" | {
    while IFS= read -r line; do
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      done=${BASH_REMATCH[1]} all=${BASH_REMATCH[2]}
      if [ -t 1 ]; then
        printf '\rrun.sh: %s (%d/%d)' "$what" "$done" "$all"
        shown=0
      elif ((done * 10 / all != shown)); then
        shown=$((done * 10 / all))
        say "$what ($done/$all)"
      fi
    done
    if [ -t 1 ] && ((shown == 0)); then echo; fi
  }
  status=${PIPESTATUS[0]}
  set -e
  ((status == 0)) || show_failed_build "$what"
  return "$status"
}

network_host=localhost
network_port=8443
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
devnet_data="$data_home/veltrane-devnet"
agent_data="$data_home/veltrane-demo-agent"

answers() { timeout 1 bash -c "exec 3<>/dev/tcp/$network_host/$network_port" 2>/dev/null; }

# The devnet's CA is trusted for this run of the application only, through a folder of
# certificates that OpenSSL looks into at each verification (SSL_CERT_DIR): on a first run the
# devnet makes its CA after the application has started, and connections made from then on
# trust it.
trust="$devnet_data/trust"
trust_devnet_ca() {
  rm -f "$trust"/*.0
  ln -s ../ca.pem "$trust/$(openssl x509 -hash -noout -in "$devnet_data/ca.pem").0"
}

start_devnet() {
  "$build"/tools/devnet/veltrane-devnet --listen "$network_host:$network_port" --data "$devnet_data" \
    >"$devnet_data/devnet.out" 2>"$devnet_data/devnet.log" &
  devnet_pid=$!
  for _ in $(seq 100); do
    answers && break
    sleep 0.1
  done
  if ! answers; then
    say "the devnet did not start; see $devnet_data/devnet.log" >&2
    return 1
  fi
  trust_devnet_ca
  say "devnet at https://$network_host:$network_port (log and e-mail codes: $devnet_data/devnet.log, $devnet_data/mailbox.txt)"
}

start_agent() {
  mkdir -p "$agent_data" && chmod 700 "$agent_data"
  SSL_CERT_FILE="$devnet_data/ca.pem" "$build"/tools/demo_agent/veltrane-demo-agent \
    --network "$network_host:$network_port" --data "$agent_data" 2>"$agent_data/agent.log" >/dev/null &
  agent_pid=$!
  say "demo agent started (log: $agent_data/agent.log)"
}

# Behind the window: builds what is left of the network (at a lower priority than the
# application), starts it, and stays until told to stop, when it ends the build or the servers
# it started. Its children run in the background and it waits on them, so that the signal is
# handled at once (Ninja stops the compilers it runs).
network_behind() {
  local pids=()
  devnet_pid="" agent_pid=""
  trap 'kill -TERM "${pids[@]}" 2>/dev/null || true; wait; exit 0' TERM
  nice -n 10 ninja -C "$build" "$@" >>"$build/build.log" 2>&1 &
  pids=("$!")
  if ! wait "${pids[0]}"; then
    show_failed_build "the network, behind the window"
    exit 1
  fi
  pids=()
  if [ -z "${devnet_up:-}" ]; then
    start_devnet || exit 1
    pids+=("$devnet_pid")
  fi
  start_agent
  pids+=("$agent_pid")
  wait
}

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

: >"$build/build.log"
mkdir -p "$devnet_data" "$trust" && chmod 700 "$devnet_data"
app_env=(SSL_CERT_DIR="$trust")
if answers; then
  say "a network answers at $network_host:$network_port; using it."
  build_targets "building the program" brisklore
  if [ -f "$devnet_data/ca.pem" ]; then trust_devnet_ca; fi
else
  if [ -e "$HOME/.veltrane/.env" ] || [ -e "$HOME/.veltrane/credentials.enc" ]; then
    # A stored cell: the application connects at its start, so the devnet comes first.
    build_targets "building the program and the devnet" brisklore veltrane_devnet
    start_devnet
    started+=("$devnet_pid")
    devnet_up=1
    network_behind veltrane_demo_agent &
    started+=("$!")
  else
    build_targets "building the program" brisklore
    say "building the devnet and the demo agent behind the window; they start once built (log: $build/build.log)"
    network_behind veltrane_devnet veltrane_demo_agent &
    started+=("$!")
  fi
fi

say "starting the application"
status=0
env "${app_env[@]}" "$build"/app/brisklore "$@" || status=$?
exit "$status"

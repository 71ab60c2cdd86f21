#!/usr/bin/env bash
# Installs what is needed, builds, and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/app/brisklore ]; then
  exec build/app/brisklore "$@"
fi
# Until the application's start-up lands, show what the product can do: the tool's commands.
exec build/tools/veltrane --help

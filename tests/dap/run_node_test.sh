#!/usr/bin/env bash
# Runs the DAP client test under node. The test client comes from npm into this folder's
# node_modules (scripts/install-deps.sh installs it; this installs it when it is missing).
# Without node or npm, or when the client cannot be installed, the test fails and says why.
set -u
TARVIKVM="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
command -v node >/dev/null || { echo "FAIL: node is not installed (apt install nodejs npm, or scripts/install-deps.sh)"; exit 1; }
if [ ! -d "$HERE/node_modules/@vscode/debugadapter-testsupport" ]; then
  command -v npm >/dev/null || { echo "FAIL: npm is not installed (apt install npm, or scripts/install-deps.sh)"; exit 1; }
  (cd "$HERE" && timeout 300 npm install --no-audit --no-fund --no-package-lock --silent) ||
    { echo "FAIL: npm install of the DAP test client failed in $HERE"; exit 1; }
fi
exec timeout 120 node "$HERE/dap_client_test.js" "$TARVIKVM" "$HERE/app.tvs"

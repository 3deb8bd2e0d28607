#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, and only those that are missing.
# Quiet when everything is present. Uses sudo only when not running as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev python3
  zlib1g-dev libzip-dev libsodium-dev libargon2-dev libssl-dev
  libjemalloc-dev
  python3-pil pngcheck unzip
  openssl curl socat
  time
  llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm run the DAP test client. Machines that carry them from another source (the
# nodesource build bundles npm in its nodejs package) must keep them: Debian's npm conflicts
# with that package, so the commands are looked for, not the Debian package names.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The DAP test client (tests/dap/package.json) into tests/dap/node_modules, never committed.
dap_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/dap"
if [ ! -d "$dap_dir/node_modules/@vscode/debugadapter-testsupport" ]; then
  echo "Installing the DAP test client into $dap_dir/node_modules"
  (cd "$dap_dir" && npm install --no-audit --no-fund --no-package-lock --silent)
fi

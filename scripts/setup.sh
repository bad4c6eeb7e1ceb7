#!/usr/bin/env bash
# Installs every Debian and npm package the station and its tests use.
# Idempotent: only what is missing is installed. Runs as root or via sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
    g++ cmake make pkg-config ccache clang-format
    libboost-dev nlohmann-json3-dev libssl-dev libfftw3-dev
    libplplot-dev plplot-driver-cairo
    libcairo2-dev libpango1.0-dev libgumbo-dev libpng-dev libqpdf-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-noto-cjk fonts-dejavu-core librsvg2-bin
    chromium wkhtmltopdf poppler-utils zenity xvfb xauth
    # VISA clients of others that the simulator is tested against, and the
    # network namespace their tests run in (they need port 111)
    python3-pyvisa python3-pyvisa-py liblxi-dev libtirpc-dev rpcbind iproute2 util-linux
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from elsewhere than Debian; only install it when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing Debian packages: ${missing[*]}"
    # Refresh the package lists when they are missing or older than a day.
    if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -n 1)" ]; then
        $SUDO apt-get update -q
    fi
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    echo "setup: Debian packages present"
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "setup: installing npm packages from package-lock.json"
    npm ci --no-audit --no-fund
else
    echo "setup: npm packages present"
fi

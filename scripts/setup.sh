#!/usr/bin/env bash
# Installs everything Talvern needs to build, run and test, then fetches the
# speech-detector model. Safe to run again: it installs only what is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake pkg-config git ca-certificates
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libebur128-dev libcpp-httplib-dev nlohmann-json3-dev libeigen3-dev
  libonnx-dev libprotobuf-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xdg-utils
  libgtest-dev googletest libbenchmark-dev
  xvfb xauth libx11-dev chromium imagemagick
)
# Node.js may come from elsewhere than Debian (its own packages bundle npm and
# conflict with Debian's npm): Debian's are installed only when it is absent.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch_models.sh"

# Browser tests and the detector benchmark use npm packages kept in tools/.
if [ ! -d "$root/tools/node_modules/playwright-core" ] || [ ! -d "$root/tools/node_modules/onnxruntime-node" ]; then
  (cd "$root/tools" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

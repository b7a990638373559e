#!/usr/bin/env bash
# Installs every package the build and the tests need, from Debian's archive. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config make lld
  nlohmann-json3-dev libfmt-dev libasio-dev
  libssl-dev libbrotli-dev libpng-dev libsecret-1-dev libsqlite3-dev libturbojpeg0-dev
  libavformat-dev libavcodec-dev libavutil-dev libavfilter-dev libswscale-dev libswresample-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxcomposite-dev libxdamage-dev libxtst-dev libxi-dev
  libpulse-dev libv4l-dev
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin wireplumber mutter xwayland
  gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-ugly
  libopencv-core-dev libopencv-imgproc-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev libcpp-httplib-dev libicu-dev
  zenity zip xterm
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  xvfb xauth pulseaudio pulseaudio-utils dbus libglib2.0-bin
  openbox fluxbox icewm xcompmgr picom
  nodejs jq
  libpocketsphinx-dev pocketsphinx-en-us
  espeak-ng
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Some builds of nodejs carry npm themselves; Debian's own splits it out.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The MCP SDK client the tests of kestrovia-mcp drive it with, at the versions of its lock file.
client="$(dirname "$0")/../tests/mcp/client"
if [ ! -f "$client/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  (cd "$client" && npm ci --no-audit --no-fund --silent) || echo "npm ci failed in tests/mcp/client: its tests will be skipped"
fi

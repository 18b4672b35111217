#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quellorn needs.
# Idempotent; run as root. The package index is refreshed only when something is missing,
# so a second run on a ready machine touches nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/setup.sh   (no arguments; as root when a package is missing)"
. "$top/scripts/arguments.sh"
take_arguments 0 "$@"

packages=(
  # build
  cmake ninja-build g++ pkg-config git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # window; fonts-wine has the outline "MS Sans Serif" that the window is drawn in
  qt6-base-dev xvfb xauth fonts-wine
  # speech
  libespeak-ng-dev espeak-ng-data flite1-dev libsonic-dev
  # audio encoding and the checks of its output
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev ffmpeg
  # service host, and the journal the operator's test reads back (systemd-journald, journalctl)
  libsystemd-dev util-linux systemd
  # metrics: the client library, and the Prometheus server and promtool the test scrapes with
  prometheus-cpp-dev prometheus
  # the voice workers' sandbox
  libseccomp-dev
  # reading HTML and SSML documents
  libgumbo-dev libxml2-dev
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # tools the tests use as clients
  curl
  # the package's test (a fresh Debian root) and the cluster test (a loopback of its own)
  debootstrap iproute2
  # the package's checks: Debian's checker, hardening-check (devscripts), dpkg-shlibdeps
  # (dpkg-dev), and the manual pages' groff and man
  lintian devscripts dpkg-dev groff-base man-db
  # the container image, built and run without a registry
  podman runc
  # benchmarks: load generator and the static server they compare against
  wrk nginx-light hyperfine bc
  # benchmarks: eSpeak NG's own reading of the same texts (bench/text)
  espeak-ng
  # benchmarks: how well a recogniser understands each voice (bench/voices)
  python3 pocketsphinx pocketsphinx-en-us sox
  # the read-along page's test: a real browser, headless
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

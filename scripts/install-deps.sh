#!/bin/sh
# Installs every Debian package tavex builds, runs and tests with.
# Idempotent: packages already present are skipped by apt-get.
set -eu

PKGS="build-essential cmake pkg-config ninja-build ccache clang
duktape-dev libliquid-dev libfftw3-dev libcivetweb-dev nlohmann-json3-dev libcxxopts-dev libsimpleini-dev
librtlsdr-dev libsoapysdr-dev soapysdr-tools soapysdr-module-rtlsdr python3-soapysdr libsndfile1-dev libcurl4-openssl-dev libssh2-1-dev libsqlite3-dev
libarchive-dev libhidapi-dev libusb-1.0-0-dev libzmq3-dev libmosquitto-dev libeigen3-dev
libgtest-dev libgmock-dev libbenchmark-dev
mosquitto mosquitto-clients python3 python3-pytest python3-numpy python3-scipy python3-zmq python3-soundfile socat sox
dump1090-mutability direwolf gnuais gpsd-clients python3-sgp4 python3-skyfield python3-ephem faketime wrk iperf3 python3-pil imagemagick
python3-pyftpdlib python3-paramiko openssh-sftp-server sqlite3 openssl curl multimon-ng zip unzip can-utils iproute2
chromium chromium-driver python3-selenium python3-websocket python3-websockets python3-requests civetweb"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "Installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

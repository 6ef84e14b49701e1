#!/usr/bin/env bash
# Installs, from Debian packages, everything the build, the tests, the demo and
# the benchmarks need. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    zlib1g-dev libcrypt-dev libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-webengine-dev libgl-dev
    python3 python3-pyftpdlib python3-pil proftpd-basic
    zip unzip libarchive-tools curl
    xvfb xauth x11-utils fonts-noto-cjk
    valgrind
    xdotool
    libdeflate-dev strace
    libinih-dev libcli11-dev libssl-dev minisign
    libcurl4-openssl-dev libzstd-dev zstd xdelta3 nginx-light python3-openssl
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# vsftpd and pure-ftpd conflict with proftpd-basic as packages: the tests run
# them unpacked from this folder. Not fatal: without them those tests skip.
ftp_servers=${QUEN_FTP_SERVERS_DIR:-/var/cache/quenautopatch-ftp-servers}
fetch_ftp_servers() {
    [ -x "$ftp_servers/usr/sbin/vsftpd" ] && [ -x "$ftp_servers/usr/sbin/pure-ftpd" ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo "$(dirname "$0")/fetch-ftp-servers.sh" "$ftp_servers" ||
        echo "warning: vsftpd/pure-ftpd not fetched; their tests will be skipped" >&2
}
[ ${#missing[@]} -eq 0 ] && { fetch_ftp_servers; exit 0; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
# proftpd-basic asks how to run; it is only ever started by the tests.
echo "proftpd-basic shared/proftpd/inetd_or_standalone select standalone" | $sudo debconf-set-selections
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The package starts a system-wide daemon; the tests run their own.
$sudo service proftpd stop >/dev/null 2>&1 || true
fetch_ftp_servers

#!/usr/bin/env bash
# Unpacks the Debian packages of vsftpd and pure-ftpd into DEST without
# installing them (as packages they conflict with proftpd-basic, which the
# tests need too). The tests start DEST/usr/sbin/vsftpd and
# DEST/usr/sbin/pure-ftpd (with DEST/usr/bin/pure-pw) themselves.
#   scripts/fetch-ftp-servers.sh [DEST]
# DEST defaults to $QUEN_FTP_SERVERS_DIR, else /var/cache/quenautopatch-ftp-servers,
# the folder the test fixture looks in. Safe to run again: a complete DEST is
# left alone. Needs no root (apt-get download doesn't), only write access to
# DEST's parent folder.
set -euo pipefail

dest=${1:-${QUEN_FTP_SERVERS_DIR:-/var/cache/quenautopatch-ftp-servers}}
packages=(vsftpd pure-ftpd)
binaries=(usr/sbin/vsftpd usr/sbin/pure-ftpd usr/bin/pure-pw)

complete() {
    local b
    for b in "${binaries[@]}"; do [ -x "$1/$b" ] || return 1; done
}

if complete "$dest"; then exit 0; fi

parent=$(dirname "$dest")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.fetch-ftp-servers.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/debs" "$work/tree"
# As root apt-get would hand the download to its _apt account, which cannot
# write into the private temporary folder.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
(cd "$work/debs" && apt-get download -qq "${sandbox[@]}" "${packages[@]}")
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/tree"
done
complete "$work/tree" || {
    echo "fetch-ftp-servers: the packages did not hold ${binaries[*]}" >&2
    exit 1
}
missing=$(for b in "${binaries[@]}"; do ldd "$work/tree/$b"; done | grep 'not found' || true)
if [ -n "$missing" ]; then
    echo "fetch-ftp-servers: libraries missing for the servers:" >&2
    echo "$missing" >&2
    exit 1
fi
ls "$work"/debs >"$work/tree/PACKAGES"
chmod 755 "$work/tree"

# Into place in one step, so that a concurrent reader sees all or nothing.
rm -rf "$dest"
mv "$work/tree" "$dest"
echo "fetch-ftp-servers: $(tr '\n' ' ' <"$dest/PACKAGES")-> $dest"

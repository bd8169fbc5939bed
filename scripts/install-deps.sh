#!/bin/sh
# Checks that the build and test dependencies are present. As root with
# apt-get available it installs the missing Debian packages; otherwise it
# prints the exact install line and stops.
#
# Usage: scripts/install-deps.sh [build|test|fuzz]
set -e

want="cmake g++ make pkg-config libgtest-dev libgmock-dev zlib1g-dev libdeflate-dev libncurses-dev libssl-dev ca-certificates"
case "${1:-build}" in
    build) ;;
    test) want="$want python3 nginx-light python3-pyftpdlib openssl tmux chromium bsdutils vcftools snakemake" ;;
    fuzz) want="$want clang libclang-rt-14-dev" ;;
    *) echo "usage: $0 [build|test|fuzz]" >&2; exit 2 ;;
esac

missing=""
for pkg in $want; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "install-deps: installing$missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2 || true
    apt-get install -y -qq --no-install-recommends $missing >&2
    exit 0
fi

echo "install-deps: missing packages:$missing" >&2
echo "install them with:" >&2
echo "    sudo apt-get install -y$missing" >&2
exit 1

#!/bin/bash
# Fetches onnxruntime_c_api.h from Debian trixie's libonnxruntime-dev without installing or pinning
# anything from trixie: a throw-away apt configuration downloads the .deb and only the header is kept.
set -euo pipefail
DEST=${1:?usage: fetch-ort-header.sh DEST_DIR}
VER=1.21.0+dfsg-1
MIRROR=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk '$2=="bookworm"{print $1; exit}')
[ -n "$MIRROR" ] || MIRROR=http://deb.debian.org/debian/
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
mkdir -p "$T/lists/partial" "$T/cache/archives/partial"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${MIRROR} trixie main" > "$T/sources.list"
APT=(-o Dir::Etc::sourcelist="$T/sources.list" -o Dir::Etc::sourceparts=- -o Dir::State::lists="$T/lists"
     -o Dir::Cache="$T/cache" -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -qq)
apt-get "${APT[@]}" update
(cd "$T" && apt-get "${APT[@]}" download "libonnxruntime-dev=${VER}")
dpkg-deb -x "$T"/libonnxruntime-dev_*.deb "$T/x"
mkdir -p "$DEST"
cp "$T"/x/usr/include/onnxruntime/onnxruntime_c_api.h "$DEST/"
cp "$T"/x/usr/share/doc/libonnxruntime-dev/copyright "$DEST/COPYRIGHT.debian"

#!/usr/bin/env bash
# Cross-builds restic.exe for Windows from Debian's restic source package.
# Usage: build-restic.sh RESTIC_SRC XSYS_SRC WORK_DIR OUT_EXE [GOARCH]
#   RESTIC_SRC  unpacked restic source (apt-get source restic)
#   XSYS_SRC    unpacked golang-golang-x-sys source (its windows/ folder is used)
#   WORK_DIR    scratch GOPATH (emptied first)
#   OUT_EXE     where restic.exe goes
# Needs Go >= 1.22 (GO, default: go on PATH) and restic's golang-*-dev packages
# under /usr/share/gocode. Builds in GOPATH mode: no module downloads. GOCACHE
# may point at a cache kept between builds (default: inside WORK_DIR).
set -euo pipefail

restic_src=$1 xsys_src=$2 work=$3 out=$4 goarch=${5:-amd64}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
go=${GO:-go}

rm -rf "$work"
gopath=$work/gopath
mkdir -p "$gopath/src/github.com/restic" "$gopath/src/golang.org/x/sys" \
    "$gopath/src/github.com/Microsoft"

cp -a "$restic_src" "$gopath/src/github.com/restic/restic"
# Debian's golang-golang-x-sys-dev leaves out the Windows packages.
cp -a "$xsys_src/windows" "$gopath/src/golang.org/x/sys/windows"
cp -a "$here/go-winio" "$gopath/src/github.com/Microsoft/go-winio"

restic=$gopath/src/github.com/restic/restic
cp "$here/godebug.go" "$restic/cmd/restic/godebug.go"

# Volume shadow copies need github.com/go-ole/go-ole, which Debian does not
# package: build the Windows binary with the stub every other platform uses.
fs=$restic/internal/fs
sed -i -e 's|^//go:build windows$|//go:build windows \&\& tarnwick_vss|' \
    -e 's|^// +build windows$|// +build windows,tarnwick_vss|' "$fs/vss_windows.go"
sed -i -e 's|^//go:build !windows$|//go:build !windows \|\| !tarnwick_vss|' \
    -e 's|^// +build !windows$|// +build !windows !tarnwick_vss|' "$fs/vss.go"
grep -q tarnwick_vss "$fs/vss_windows.go" && grep -q tarnwick_vss "$fs/vss.go" || {
    echo "build-restic: the build tags of internal/fs/vss*.go have changed" >&2
    exit 1
}

goenv=(GOPATH="$gopath:/usr/share/gocode" GO111MODULE=off GOPROXY=off GOFLAGS= GOTOOLCHAIN=local
    GOCACHE="${GOCACHE:-$work/cache}" CGO_ENABLED=0)

# The stand-in's buffer format is portable: test it natively first.
(cd "$gopath/src/github.com/Microsoft/go-winio" && env "${goenv[@]}" "$go" test -count=1 .)

cd "$restic"
env "${goenv[@]}" GOOS=windows GOARCH="$goarch" \
    "$go" build -trimpath -ldflags "-s -w" -o "$out.tmp" ./cmd/restic
mv -f "$out.tmp" "$out"

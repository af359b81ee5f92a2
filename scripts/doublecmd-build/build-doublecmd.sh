#!/usr/bin/env bash
# Builds Double Commander 1.1.22 for Windows, 64-bit (x86_64-win64) and 32-bit (i386-win32), from its
# source tarball with Free Pascal 3.2.2 and Lazarus 4.0, all from Debian packages:
#   - fp-compiler / fpc-source (installed by scripts/setup): ppcx64 targets win64 with its own linker;
#   - the fpc 3.2.2+dfsg-20 source package (bookworm deb-src, read through a private apt configuration):
#     the i386 cross compiler and four files Debian's fpc-source tree lacks;
#   - lazarus-src-4.0 and lcl-units-4.0 (trixie .debs, unpacked, not installed): lazbuild and the LCL.
#
#   build-doublecmd.sh TARBALL WORK_DIR OUT_DIR
#
# Leaves OUT_DIR/x86_64 and OUT_DIR/i386, each a runnable Double Commander folder (doublecmd.exe and
# the data folders beside it). Logs of every step stay in WORK_DIR/logs. Builds run under nice.
set -euo pipefail
TARBALL=$1 WORK=$2 OUT=$3
N=(nice -n 10)
APT=(apt-get -o DPkg::Lock::Timeout=900 -o Acquire::Retries=3 -o APT::Sandbox::User=root)
mkdir -p "$WORK"/{src,bin,etc,logs,lazcfg,apt/lists/partial,apt/cache/archives/partial,apt/parts}
now() { date +%s; }
step() { STEP=$1; STEP_T=$(now); echo "[doublecmd] $1"; }
endstep() { echo "[doublecmd]   $STEP: $(( $(now) - STEP_T )) s"; }
run() { # run LOG COMMAND...: output to WORK/logs/LOG; on failure its tail
    local log=$WORK/logs/$1; shift
    "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; echo "[doublecmd] failed: $* (see $log)" >&2; return 1; }
}

step "sources (fpc source package from bookworm, Lazarus 4.0 from trixie)"
# bookworm's deb-src is not among the machine's sources: a private apt configuration reads it.
mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[[ -n $mirror ]] || mirror=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list)
cat >"$WORK/apt/parts/bookworm-src.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
PRIVATE=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$WORK/apt/parts"
         -o Dir::State::Lists="$WORK/apt/lists" -o Dir::Cache="$WORK/apt/cache")
run apt-update.log "${APT[@]}" "${PRIVATE[@]}" update
(cd "$WORK/src" && run apt-source.log "${APT[@]}" "${PRIVATE[@]}" source --download-only fpc=3.2.2+dfsg-20 &&
    run apt-download.log "${APT[@]}" download lazarus-src-4.0=4.0+dfsg-3 lcl-units-4.0)
rm -rf "$WORK/fpc-orig" "$WORK/lazdeb" "$WORK/lclunits-deb" "$WORK/dcsrc"
mkdir -p "$WORK/fpc-orig" "$WORK/lazdeb" "$WORK/lclunits-deb" "$WORK/dcsrc"
tar -xJf "$WORK"/src/fpc_3.2.2+dfsg.orig.tar.xz -C "$WORK/fpc-orig" fpc-3.2.2+dfsg/fpcsrc
dpkg-deb -x "$WORK"/src/lazarus-src-4.0_*.deb "$WORK/lazdeb"
dpkg-deb -x "$WORK"/src/lcl-units-4.0_*.deb "$WORK/lclunits-deb"
tar -xJf "$TARBALL" -C "$WORK/dcsrc" --strip-components=1
ORIG=$WORK/fpc-orig/fpc-3.2.2+dfsg/fpcsrc
endstep

step "FPC RTL and packages for x86_64-win64"
F=$WORK/fpcsrc
rm -rf "$F"; cp -a /usr/share/fpcsrc/3.2.2 "$F"
for d in rtl packages; do (cd "$F/$d" && fpcmake -Tall -r -w -q Makefile.fpc); done
# What Debian's fpc-source tree lacks:
#   rtl/<cpu>/makefile.cpu (read for dependencies only),
cp "$ORIG/rtl/x86_64/makefile.cpu" "$F/rtl/x86_64/"; cp "$ORIG/rtl/i386/makefile.cpu" "$F/rtl/i386/"
#   compiler/msgtxt.inc, which the text-mode IDE package needs: leave that package out,
sed -i "s|^  add_ide(ADirectory+IncludeTrailingPathDelimiter('ide'));|  // add_ide: left out|" \
    "$F/packages/fpmake_add.inc"
#   fcl-base/src/win/fclel.res (its install step fails without it),
cp "$ORIG/packages/fcl-base/src/win/fclel.res" "$F/packages/fcl-base/src/win/"
#   compiler/msg/errore.msg: without it lazbuild dies with "Initialization error".
cp -a "$ORIG/compiler/msg" "$F/compiler/"
run rtl-win64.log "${N[@]}" make -C "$F/rtl" all OS_TARGET=win64 CPU_TARGET=x86_64 FPC=/usr/bin/ppcx64 FPCDIR="$F"
run pkg-win64.log "${N[@]}" make -C "$F/packages" all OS_TARGET=win64 CPU_TARGET=x86_64 FPC=/usr/bin/ppcx64 \
    FPCDIR="$F" FPMAKEOPT="-T 2"
# Debian's fpc.cfg plus the Windows units (read through PPC_CONFIG_PATH).
cat >"$WORK/etc/fpc.cfg" <<CFG
#INCLUDE /etc/fpc.cfg
#IFDEF WINDOWS
-Fu$F/rtl/units/\$fpctarget
-Fu$F/packages/*/units/\$fpctarget
-Fu$F/packages/fcl-base/src/win
#ENDIF
CFG
# FPC calls <cpu>-<os>-windres for .rc files; mingw-w64's windres does the job.
ln -sf /usr/bin/x86_64-w64-mingw32-windres "$WORK/bin/x86_64-win64-windres"
ln -sf /usr/bin/i686-w64-mingw32-windres "$WORK/bin/i386-win32-windres"
endstep

step "i386 cross compiler, RTL and packages for i386-win32"
(cd "$ORIG/rtl" && fpcmake -Tall -r -w -q Makefile.fpc)
(cd "$ORIG/compiler" && fpcmake -Tall -r -w -q Makefile.fpc)
run ppcross386.log "${N[@]}" make -C "$ORIG/compiler" all PPC_TARGET=i386 FPC=/usr/bin/ppcx64
cp "$ORIG/compiler/ppc386" "$WORK/bin/ppcross386"     # an x86_64 Linux program that emits i386 code
run rtl-win32.log "${N[@]}" make -C "$F/rtl" all OS_TARGET=win32 CPU_TARGET=i386 FPC="$WORK/bin/ppcross386" FPCDIR="$F"
run pkg-win32.log "${N[@]}" make -C "$F/packages" all OS_TARGET=win32 CPU_TARGET=i386 \
    FPC="$WORK/bin/ppcross386" FPCDIR="$F" FPMAKEOPT="-T 2"
endstep

export PPC_CONFIG_PATH=$WORK/etc PATH=$WORK/bin:$PATH FPCDIR=$F

step "lazbuild (native)"
L=$WORK/lazarus
rm -rf "$L"; cp -a "$WORK/lazdeb/usr/lib/lazarus/4.0" "$L"
# Debian ships packager/globallinks/*.lpl in lcl-units-4.0, not in lazarus-src-4.0.
cp -a "$WORK/lclunits-deb/usr/lib/lazarus/4.0/packager/globallinks" "$L/packager/"
cp "$F/compiler/msg/errore.msg" "$L/components/codetools/fpc.errore.msg"
run lazbuild.log "${N[@]}" make -C "$L" lazbuild FPC=/usr/bin/fpc OPT="-gl-"
cat >"$WORK/lazcfg/environmentoptions.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<CONFIG>
  <EnvironmentOptions>
    <LazarusDirectory Value="$L/"/>
    <CompilerFilename Value="/usr/bin/fpc"/>
    <FPCSourceDirectory Value="$F"/>
  </EnvironmentOptions>
</CONFIG>
XML
endstep

LAZBUILD=("${N[@]}" "$L/lazbuild" --pcp="$WORK/lazcfg" --lazarusdir="$L" --compiler=/usr/bin/fpc)
build_dc() { # build_dc OS CPU: the component packages (lazbuild builds the LCL with them), then the exe
    local arch=(--os="$1" --cpu="$2" --ws=win32) tree=$WORK/doublecmd-$2 lpk
    rm -rf "$tree"; cp -a "$WORK/dcsrc" "$tree"
    for lpk in chsdet/chsdet.lpk multithreadprocs/multithreadprocslaz.lpk kascrypt/kascrypt.lpk \
        doublecmd/doublecmd_common.lpk Image32/Image32.lpk KASToolBar/kascomp.lpk viewer/viewerpackage.lpk \
        gifanim/pkg_gifanim.lpk synunihighlighter/synuni.lpk virtualterminal/virtualterminal.lpk; do
        (cd "$tree/components" && run "comp-$2-$(basename "$lpk" .lpk).log" "${LAZBUILD[@]}" "$lpk" "${arch[@]}")
    done
    # From src/: lazbuild resolves the resource dmhigh.json against the current folder (from the
    # tree's root it reports 'File "dmhigh.json" not found' and the exe lacks its highlighters).
    (cd "$tree/src" && run "doublecmd-$2.log" "${LAZBUILD[@]}" doublecmd.lpi --bm=release "${arch[@]}")
    # Its zip plug-in: Double Commander opens .zip files (and installs plug-ins from them) through it.
    (cd "$tree/plugins/wcx/zip/src" && run "zip-$2.log" "${LAZBUILD[@]}" Zip.lpi "${arch[@]}")
    # A runnable folder: the exe and the data it reads beside itself.
    rm -rf "$OUT/$2.new"; mkdir -p "$OUT/$2.new"
    cp "$tree/doublecmd.exe" "$OUT/$2.new/"
    local d
    for d in default language pixmaps highlighters doublecmd.help; do
        [[ -e $tree/$d ]] && cp -a "$tree/$d" "$OUT/$2.new/"
    done
    # Where it looks for the zip plug-in by default (%commander_path%\plugins\wcx\zip\zip.wcx).
    mkdir -p "$OUT/$2.new/plugins/wcx/zip"
    cp "$tree/plugins/wcx/zip/zip.wcx" "$OUT/$2.new/plugins/wcx/zip/"
    rm -rf "$OUT/$2"; mv "$OUT/$2.new" "$OUT/$2"
    rm -rf "$tree"
}

step "Double Commander for x86_64-win64 (LCL with it)"
build_dc win64 x86_64
endstep
step "Double Commander for i386-win32 (LCL with it)"
build_dc win32 i386
endstep

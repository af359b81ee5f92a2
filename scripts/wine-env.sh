# Wine environment for one build tree. Source it (bash):
#
#   source scripts/wine-env.sh BUILD_DIR          # prefix is BUILD_DIR/wineprefix
#   source scripts/wine-env.sh --prefix PREFIX    # prefix given directly
#
# It reads $TARNWICK_CACHE/env.sh (written by scripts/setup; TARNWICK_RESTIC_EXE, TARNWICK_RESTIC,
# TARNWICK_WINE64, TARNWICK_WINE32, ...), exports WINEPREFIX, WINEDEBUG=-all and
# WINEDLLOVERRIDES, and makes the prefix once where nothing exists yet: a copy of the cached template
# when there is one, else `wine64 wineboot -i`. A folder there without the marker these scripts
# leave in their prefixes is refused, never deleted. Every prefix gets ShowCrashDialog=0 (a crash dialog under a display
# would hang a test) and the bcryptprimitives.dll stand-in that Go programs need under Wine 8.
#
# Functions:
#   wine_server_start   persistent wineserver for this prefix, warmed up; start before ctest
#   wine_server_stop    stop that server (before stopping Xvfb)
#   wine_windows_path   Unix path -> Z:\... path for Windows programs
#
# Returns non-zero (never exits) when something is missing.

tarnwick_wine_env_main() {
    local scripts_dir build_dir='' prefix=''
    scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    case ${1:-} in
        --prefix) prefix=${2:?wine-env.sh: --prefix needs a folder} ;;
        '') echo "wine-env.sh: give a build folder or --prefix PREFIX" >&2; return 2 ;;
        *) build_dir=$1; prefix=$build_dir/wineprefix ;;
    esac

    export TARNWICK_CACHE=${TARNWICK_CACHE:-/var/cache/tarnwick}
    if [[ -r $TARNWICK_CACHE/env.sh ]]; then
        # shellcheck source=/dev/null
        source "$TARNWICK_CACHE/env.sh"
    fi
    export TARNWICK_WINE64=${TARNWICK_WINE64:-/usr/lib/wine/wine64}
    export TARNWICK_WINE32=${TARNWICK_WINE32:-/usr/bin/wine}

    mkdir -p "$(dirname "$prefix")" || return 1
    export WINEPREFIX
    WINEPREFIX=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # Keep Wine from touching the desktop's menus and file associations.
    export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"

    source "$scripts_dir/check-binfmt"
    tarnwick_check_binfmt >/dev/null 2>&1 || true   # only needed for 32-bit programs
    tarnwick_wine_prefix_ready
}

# Copies $1 to $2 unless they are already the same.
tarnwick_copy_if_changed() {
    [[ -f $1 ]] || { echo "wine-env.sh: $1 is missing (run scripts/setup)" >&2; return 1; }
    if ! cmp -s "$1" "$2"; then
        cp -f "$1" "$2.tmp" && mv -f "$2.tmp" "$2"
    fi
}

# A prefix is ~1.3 GB, nearly all of it Wine's DLLs in system32, syswow64 and winsxs, which Wine
# only reads: hard-link those from the template (a copy takes seconds) and copy the rest, which
# Wine writes (registry, user folders). Files we put into a prefix are replaced, never rewritten
# in place, so the template stays as it is. Falls back to a plain copy across file systems.
tarnwick_copy_prefix() {
    local from=$1 to=$2 d
    mkdir -p "$to" || return 1
    # ./wineserver names the template server's private /tmp folder (Debian's Wine): leave it out
    # so the new prefix's server gets its own.
    (cd "$from" && tar --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/syswow64 \
        --exclude=./drive_c/windows/winsxs --exclude=./wineserver -cf - .) | (cd "$to" && tar -xpf -) \
        || return 1
    for d in system32 syswow64 winsxs; do
        [[ -d $from/drive_c/windows/$d ]] || continue
        cp -al "$from/drive_c/windows/$d" "$to/drive_c/windows/$d" 2>/dev/null \
            || { rm -rf "$to/drive_c/windows/$d"; cp -a "$from/drive_c/windows/$d" "$to/drive_c/windows/$d"; } \
            || return 1
    done
}

# Makes the prefix when it does not exist: in a folder of our own beside it, moved into place only
# when complete. A folder that exists without our marker is not ours (a developer's ~/.wine, say): it
# is never deleted or changed.
tarnwick_wine_prefix_ready() {
    local marker=$WINEPREFIX/.tarnwick-prefix
    if [[ ! -f $marker ]]; then
        if [[ -e $WINEPREFIX || -L $WINEPREFIX ]]; then
            echo "wine-env.sh: $WINEPREFIX exists but was not made by these scripts (it has no .tarnwick-prefix);" \
                "it is left as it is: choose another prefix, or remove that folder yourself" >&2
            return 1
        fi
        local template=${TARNWICK_WINE_TEMPLATE:-$TARNWICK_CACHE/wine/prefix-template} new
        new=$(mktemp -d "$WINEPREFIX.new.XXXXXX") || return 1
        if ! tarnwick_make_prefix "$template" "$new"; then
            rm -rf "$new"
            return 1
        fi
        touch "$new/.tarnwick-prefix" && mv -T "$new" "$WINEPREFIX" || {
            echo "wine-env.sh: cannot move the new prefix $new to $WINEPREFIX" >&2
            return 1
        }
    fi
    local windir=$WINEPREFIX/drive_c/windows
    tarnwick_copy_if_changed "${TARNWICK_BCRYPTPRIMITIVES_X86_64:-$TARNWICK_CACHE/wine/bcryptprimitives-x86_64.dll}" \
        "$windir/system32/bcryptprimitives.dll" || return 1
    if [[ -d $windir/syswow64 ]]; then
        tarnwick_copy_if_changed "${TARNWICK_BCRYPTPRIMITIVES_I686:-$TARNWICK_CACHE/wine/bcryptprimitives-i686.dll}" \
            "$windir/syswow64/bcryptprimitives.dll" || return 1
    fi
}

# Fills the empty folder $2 with a prefix: a copy of the template $1 when there is one, else a new one.
tarnwick_make_prefix() {
    local template=$1 new=$2
    if [[ -z ${TARNWICK_WINE_NO_TEMPLATE:-} && -f $template/.tarnwick-template ]]; then
        tarnwick_copy_prefix "$template" "$new" && rm -f "$new/.tarnwick-template"
        return
    fi
    # With wine32 installed (and binfmt working) this fills syswow64 as well.
    WINEPREFIX=$new "$TARNWICK_WINE64" wineboot -i </dev/null >/dev/null 2>&1 || {
        echo "wine-env.sh: wineboot -i failed for $new" >&2
        return 1
    }
    WINEPREFIX=$new "$TARNWICK_WINE64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        </dev/null >/dev/null 2>&1 || {
        echo "wine-env.sh: cannot set ShowCrashDialog in $new" >&2
        return 1
    }
    # Its server keeps the folder open a while; it must be gone before the folder moves.
    WINEPREFIX=$new tarnwick_wineserver -w </dev/null >/dev/null 2>&1 || true
}

tarnwick_wineserver() {
    if command -v wineserver >/dev/null; then
        wineserver "$@"
    else
        /usr/lib/wine/wineserver64 "$@"
    fi
}

# True when a wineserver listens for $WINEPREFIX. Its socket is server-DEV-INODE/socket (hex) in
# /tmp/.wine-UID upstream and in a private /tmp/wine-XXXXXX folder in Debian's build.
tarnwick_wineserver_listening() {
    local dev ino name s
    dev=$(stat -c '%d' "$WINEPREFIX") && ino=$(stat -c '%i' "$WINEPREFIX") || return 1
    name=$(printf 'server-%x-%x' "$dev" "$ino")
    for s in "/tmp/.wine-$(id -u)/$name/socket" /tmp/wine-*/"$name/socket"; do
        [[ -S $s ]] && return 0
    done
    return 1
}

wine_server_start() {
    if ! tarnwick_wineserver_listening; then
        tarnwick_wineserver -p </dev/null >/dev/null 2>&1 &
        # Wait for the socket so the warm-up below talks to this server instead of starting its
        # own (which would not persist).
        local i
        for ((i = 0; i < 100; i++)); do
            tarnwick_wineserver_listening && break
            sleep 0.05
        done
    fi
    "$TARNWICK_WINE64" cmd.exe /c exit </dev/null >/dev/null 2>&1
}

wine_server_stop() {
    tarnwick_wineserver -k </dev/null >/dev/null 2>&1 || true
    tarnwick_wineserver -w </dev/null >/dev/null 2>&1 || true
}

wine_windows_path() {
    local p=$1
    [[ $p == /* ]] || p=$PWD/$p
    printf 'Z:%s\n' "${p//\//\\}"
}

tarnwick_wine_env_main "$@"

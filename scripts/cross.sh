#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The steps that prove the game on another architecture ARCH from this machine,
# as Debian builds and users run it there: each cross-builds, installs, checks
# or plays, in build-cross/ARCH/, and CI's driver (.ci/run) runs each as a case,
# in a fresh root or here. Needs root.
#
#   scripts/cross.sh harness                     builds the desktop checks for this machine
#   scripts/cross.sh STEP ARCH                   toolchain, build, game, helpers, server, play, reset
#   scripts/cross.sh red ARCH PATTERN            clear_red's pixel must match PATTERN
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

step=$1 arch=${2:-} dir="$project_dir/build-cross/${2:-}" harness="$project_dir/build-cross/harness"
version=${TARVIK_VERSION:-} # the package's, which CI's driver reads from the changelog and gives
mkdir -p "$dir"

# Installs the packages of GROUP of scripts/packages.txt for ARCH, and any further given.
install_for() {
    local packages
    mapfile -t packages < <(packages_of "$1" | sed "s/ARCH/$2/")
    apt_get install "${@:3}" "${packages[@]}"
}

# Runs clear_red on a new Xvfb (the one installed now) and prints the pixel it
# read back: ff0000 where the colours are right.
clear_red() {
    local server
    Xvfb -displayfd 3 -nolisten tcp -screen 0 64x64x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    server=$!
    for _ in $(seq 300); do [ -s "$dir/display" ] && break; sleep 0.1; done
    DISPLAY=:$(head -n 1 "$dir/display") timeout 300 "$dir/clear_red" 2>>"$dir/xvfb.log" || true
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
}

case $step in
    harness)
        install_groups build play virtual-desktop tests
        build_project "$harness"
        ;;
    toolchain) # the cross toolchain and the package's build dependencies
        as_root dpkg --add-architecture "$arch"
        as_root apt-get update -qq
        install_for cross "$arch"
        (cd "$project_dir" && apt_get build-dep --host-architecture "$arch" ./)
        ;;
    build) # the package from the committed tree, its build-time tests under qemu-user
        rm -rf "$dir/package" && mkdir -p "$dir/package/tarvik-$version"
        git -c safe.directory="$project_dir" -C "$project_dir" archive HEAD | tar -C "$dir/package/tarvik-$version" -xf -
        cd "$dir/package/tarvik-$version"
        DEB_BUILD_OPTIONS=crossbuildcanrunhostbinaries dpkg-buildpackage -a "$arch" -b -us -uc
        ;;
    game) # the built game, with the Mesa of ARCH
        install_for cross-game "$arch" "$dir/package/tarvik_${version}_$arch.deb"
        result note "$(dpkg-query -W -f='${Package}:${Architecture} ${Version}' tarvik)"
        ;;
    helpers) # the swap tracer the desktop checks preload into the game, and tools/clear_red.c
        triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE)
        "$triplet-g++" -shared -fPIC -O2 "$project_dir/tests/support/swap_trace.cpp" -o "$dir/swap_trace.so" -lGL -ldl
        "$triplet-gcc" -O2 "$project_dir/tools/clear_red.c" -o "$dir/clear_red" -lglut -lGL -lX11
        ;;
    red)
        pixel=$(clear_red)
        result note "read ${pixel:-nothing}"
        [[ $pixel =~ ^$3$ ]] || { result why "clear_red must read $3 there (log: $dir/xvfb.log)" && exit 1; }
        ;;
    server) # ARCH's X server with ARCH's keymap compiler: the server loads its keymap as the
        # .xkm file xkbcomp writes, in the byte order of the machine xkbcomp runs on, and
        # refuses one of the other; x11-xkb-utils is Multi-Arch: foreign, so apt would let
        # this machine's xkbcomp serve ARCH's server.
        install_for cross-server "$arch"
        result note "$(dpkg-query -W -f='${Package}:${Architecture} ${Version} ' xvfb x11-xkb-utils)"
        ;;
    play) # the installed game under the desktop checks built here; see docs/architectures.md
        cache="$dir/mesa-shader-cache"
        rm -rf "$cache"
        MESA_SHADER_CACHE_DIR=$cache "$harness/tools/screenshot" --timeout 300 "$dir/picture.png" /usr/games/tarvik
        cd "$harness"
        MESA_SHADER_CACHE_DIR=$cache TARVIK_PROGRAM=/usr/games/tarvik TARVIK_SWAP_TRACE="$dir/swap_trace.so" \
            ctest -L desktop -E RedrawPaceTest --output-on-failure --output-junit "$dir/play.xml"
        ;;
    reset) # the root as it was for the next architecture
        as_root apt-get purge -y -qq "tarvik:$arch" || true
        host=$(dpkg --print-architecture)
        [ "$(dpkg-query -W -f='${Architecture}' xvfb)" = "$host" ] || install_for cross-server "$host"
        ;;
    *) echo "usage: scripts/cross.sh harness | STEP ARCH" >&2 && exit 2 ;;
esac

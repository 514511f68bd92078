# SPDX-License-Identifier: MIT
# Shared by the project's scripts: where things are, installing what is missing,
# building, and entering a Debian root (for CI's driver, .ci/run).
# shellcheck shell=bash

project_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Runs a command as root, through sudo when the user is not root.
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Runs apt-get with the given command and packages, as root, asking nothing, adding no extras;
# one at a time on a package cache, which roots of a release share, since apt refuses to wait.
apt_get() { as_root env DEBIAN_FRONTEND=noninteractive flock /var/cache/apt/archives/lock apt-get "$1" -y -qq --no-install-recommends "${@:2}"; }

# The packages of the named groups of scripts/packages.txt, one a line.
packages_of() {
    awk -v groups=" $* " '
        /^\[.*\]$/ { inside = index(groups, " " substr($0, 2, length($0) - 2) " ") > 0; next }
        inside && !/^#/ && NF { print $1 }' "$project_dir/scripts/packages.txt"
}

# Installs the packages of the named groups that are not installed yet.
install_groups() {
    local package missing=()
    for package in $(packages_of "$@"); do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing ${missing[*]}" >&2
    as_root apt-get update -qq
    apt_get install "${missing[@]}" >&2
}

# Configures and builds the project in the given directory with the given CMake options.
build_project() {
    local dir=$1 && shift
    cmake -S "$project_dir" -B "$dir" "$@" >&2
    cmake --build "$dir" --parallel "$(nproc)" >&2
}

# Says a line of a case's result file (note, why or skip), which CI's report shows.
result() {
    echo "$1: $2"
    if [ -n "${TARVIK_RESULT:-}" ]; then echo "$1: $2" >>"$TARVIK_RESULT"; fi
}

# Run in new mount, PID and UTS namespaces: mounts what the root ROOT needs,
# binds each SOURCE:TARGET given before "--" in it (TARGET a path in the root,
# SOURCE:TARGET:ro read-only), and runs the command after "--" with the root as
# the namespace's own root: pivot_root rather than chroot, since the kernel
# lets no chrooted process make the user namespaces of sbuild and autopkgtest.
enter_root() {
    local root=$1 source target mode
    shift
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    mount -t tmpfs -o mode=755 run "$root/run"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp" # where sbuild, autopkgtest and piuparts unpack their roots
    # The case's directory, where it writes its result file.
    [ -z "${TARVIK_CASE_DIR:-}" ] || set -- "$TARVIK_CASE_DIR:/case" "$@"
    while [ "$1" != -- ]; do
        IFS=: read -r source target mode <<<"$1"
        mkdir -p "$root/$target"
        mount --bind ${mode:+-o "$mode"} "$source" "$root/$target"
        shift
    done
    shift
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # reprotest runs sudo -h localhost, which sudo refuses unless that is the
    # host's own name; sbuild looks the name up, and a root may lack /etc/hosts.
    hostname localhost
    # disorderfs (in reprotest) runs as another user: give it /dev/fuse as
    # Debian has it, readable and writable by all, and fusermount its mtab
    if [ -c /dev/fuse ]; then
        mknod -m 666 "$root/run/fuse" c 10 229 && touch "$root/dev/fuse" && mount --bind "$root/run/fuse" "$root/dev/fuse"
    fi
    [ -e "$root/etc/mtab" ] || ln -s ../proc/self/mounts "$root/etc/mtab"
    grep -q '[[:space:]]localhost$' "$root/etc/hosts" 2>/dev/null || echo "127.0.0.1 localhost" >>"$root/etc/hosts"
    mkdir -p "$root/.host" && cd "$root" && pivot_root . .host && umount -l /.host && rmdir /.host
    exec /usr/bin/env -i HOME=/root TERM=dumb LC_ALL=C.UTF-8 TARVIK_RESULT=/case/result \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# Run as a program rather than sourced, the file runs the function named, with its arguments.
[ "${BASH_SOURCE[0]}" != "$0" ] || "$@"

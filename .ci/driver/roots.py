# SPDX-License-Identifier: MIT
"""Debian roots: made by mmdebstrap, cached as tarballs, unpacked fresh for a run and entered."""

import fcntl
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[2]
CACHE = Path("/var/cache/tarvik-roots")
I386 = Path("/proc/sys/fs/binfmt_misc/tarvik-i386")
# An ELF file of class 32, little-endian, executable or shared object, for EM_386, run by qemu-user.
I386_RULE = (
    r":tarvik-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    r":\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    ":/usr/bin/qemu-i386-static:F"
)
# Mount, PID and UTS namespaces whose processes and mounts end with the command.
ISOLATED = "unshare --mount --pid --uts --fork --mount-proc --kill-child --propagation private".split()


def output(*argv, **options):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **options).stdout.strip()


def run(*argv, **options):
    print("+", " ".join(map(str, argv)), flush=True)
    subprocess.run(argv, check=True, **options)


def codename():
    """This machine's Debian release, by its code name."""
    lines = Path("/etc/os-release").read_text().splitlines()
    return next((line.split("=", 1)[1].strip('"') for line in lines if line.startswith("VERSION_CODENAME=")), "")


def work():
    """The run's work directory for roots, which the driver makes and removes."""
    return Path(os.environ["TARVIK_ROOT_WORK"])


def packages_of(group):
    """The packages of a group of scripts/packages.txt."""
    found, inside = [], False
    for line in (PROJECT / "scripts" / "packages.txt").read_text().splitlines():
        if line.startswith("["):
            inside = line == f"[{group}]"
        elif inside and line.strip() and not line.startswith("#"):
            found.append(line.split()[0])
    return found


def archive():
    """The first archive of apt's configuration with a main component: not a security suite, which
    is mirrored apart and has been seen out of step with itself and with the release."""
    targets = output("apt-get", "indextargets", "--format", "$(TARGET_OF) $(COMPONENT) $(RELEASE) $(SITE)")
    for line in targets.splitlines():
        kind, component, suite, site = line.split(" ", 3)
        if kind == "deb" and component == "main" and not suite.endswith("-security"):
            return site
    sys.exit("no Debian archive with a main component in apt's configuration")


def sources(release):
    """A root's sources: the release and, but for unstable, its updates suite."""
    updates = [] if release in ("unstable", "sid") else [f"deb {archive()} {release}-updates main"]
    return [f"deb {archive()} {release} main"] + updates


def apt_options():
    """This machine's apt options that a root must keep: a snapshot's date checks off, a proxy."""
    options = []
    for option in (
        "Acquire::Check-Valid-Until",
        "Acquire::Check-Date",
        "Acquire::http::Proxy",
        "Acquire::https::Proxy",
    ):
        value = output("apt-config", "dump", "--format", "%v%n", option).split("\n")[0]
        options += [f'--aptopt={option} "{value}"'] if value else []
    return options


def packages(release, arch):
    """The directory that keeps the packages the roots of RELEASE and ARCH download."""
    path = CACHE / "packages" / f"{release}-{arch}"
    (path / "partial").mkdir(parents=True, exist_ok=True)
    return path


def tarball(flavour, release, arch, *options):
    """The root that mmdebstrap makes with OPTIONS, unless the cache holds one made the same way in
    the last TARVIK_ROOT_CACHE_DAYS days (3); another run making it meanwhile is waited for."""
    path = CACHE / f"{release}-{arch}-{flavour}.tar"
    cache = packages(release, arch)
    hooks = [  # the packages go in and out as hard links where they can, and out whole
        f'--setup-hook=mkdir -p "$1/var/cache/apt/archives" && for f in {cache}/*.deb; do [ ! -e "$f" ] || '
        f'ln "$f" "$1/var/cache/apt/archives/" 2>/dev/null || cp "$f" "$1/var/cache/apt/archives/"; done',
        f'--customize-hook=for f in "$1"/var/cache/apt/archives/*.deb; do t={cache}/"${{f##*/}}"; [ -e "$t" ] || '
        f'ln "$f" "$t" 2>/dev/null || [ -e "$t" ] || {{ cp "$f" "$t.new" && mv "$t.new" "$t"; }}; done',
        '--customize-hook=rm -f "$1"/var/cache/apt/archives/*.deb',
    ]
    https = ["--include=ca-certificates"] if "https://" in archive() else []
    args = [f"--architectures={arch}", *options, *apt_options(), *https, "--skip=download/empty", *hooks, release]
    recipe = " ".join(args + sources(release))
    recipe_file = path.with_name(path.name + ".recipe")
    with open(path.with_name(path.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        days = float(os.environ.get("TARVIK_ROOT_CACHE_DAYS", 3))
        fresh = path.exists() and time.time() - path.stat().st_mtime < days * 86400
        if not fresh or not recipe_file.exists() or recipe_file.read_text() != recipe:
            made = work() / path.name
            run(*ISOLATED, "mmdebstrap", *args, made, *sources(release), env=dict(os.environ, TMPDIR=str(work())))
            shutil.move(made, path)
            recipe_file.write_text(recipe)
    return path


def unpack(path, name):
    """Unpacks a root tarball into the work directory as NAME; returns where."""
    root = work() / name
    if root.exists():
        subprocess.run(["rm", "-rf", "--one-file-system", root], check=True)
    root.mkdir(mode=0o755)
    run("tar", "-xf", path, "-C", root)
    return root


def enter(root, argv, binds=(), personality=()):
    """The command that runs ARGV as root in ROOT, isolated, with each SOURCE:TARGET[:ro] bound."""
    common = PROJECT / "scripts" / "common.sh"
    return [*ISOLATED, "bash", str(common), "enter_root", str(root), *binds, "--", *personality, *argv]


def remove_work(path):
    """Removes a work directory: waits for its processes, unmounts under it, deepest first."""
    for _ in range(50):
        if not any(os.path.realpath(p).startswith(f"{path}/") for p in Path("/proc").glob("[0-9]*/root")):
            break
        time.sleep(0.2)
    mounts = [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()]
    for mount in sorted((m for m in mounts if m.startswith(f"{path}/")), reverse=True):
        subprocess.run(["umount", "-l", mount])
    subprocess.run(["rm", "-rf", "--one-file-system", path])


def i386_way():
    """How i386 programs run here, and why; a run asks once."""
    if os.environ.get("TARVIK_EMULATE_I386") == "1":
        return "emulated", "TARVIK_EMULATE_I386=1"
    if I386.exists():
        return "emulated", "qemu-user is registered for i386, by another run"
    if output("dpkg", "--print-architecture") != "amd64":
        return "emulated", "this machine is no amd64 one"
    if not shutil.which("arch-test"):
        return "native", "if this kernel runs 32-bit x86 programs (arch-test, not installed yet, tells)"
    if subprocess.run(["arch-test", "-n", "i386"], capture_output=True).returncode != 0:
        return "emulated", "this kernel runs no 32-bit x86 program"
    return "native", "this kernel runs 32-bit x86 programs"


def use_emulators(arches):
    """Makes programs of ARCHES run here under qemu-user, or fails; i386, which qemu-user-static
    leaves out on amd64, is registered for the run, which lets it go."""
    status = Path("/proc/sys/fs/binfmt_misc/status")
    if not status.exists():
        run("mount", "-t", "binfmt_misc", "binfmt_misc", status.parent)
    subprocess.run(["update-binfmts", "--enable"], capture_output=True)
    if "i386" in arches and not I386.exists() and not Path("/proc/sys/fs/binfmt_misc/qemu-i386").exists():
        Path("/proc/sys/fs/binfmt_misc/register").write_text(I386_RULE)  # the kernel reads the escapes
    for arch in arches:
        if subprocess.run(["arch-test", arch], capture_output=True).returncode != 0:
            sys.exit(f"this machine cannot run {arch} programs, even with qemu-user")


def let_go_i386():
    if I386.exists():
        I386.write_text("-1")

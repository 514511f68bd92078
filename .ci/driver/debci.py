# SPDX-License-Identifier: MIT
"""The jobs of Debian's package CI, on the committed HEAD for one release, each a case.

The tools are the matrix's Tools release's, in a root of their own; what they
build and test in is the release's. A job's roots are unpacked once, by the
roots case, in the run's work directory; its outputs go to the release's
directory, bound at /ci in a root, with the cached roots at /cache."""

import difflib
import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

from debian.changelog import Changelog

from . import roots
from .cases import fail, result
from .roots import CACHE, PROJECT

# Each job and the jobs it needs; file-conflicts runs for the Tools release, piuparts-upgrade
# where the release upgrades from another.
JOBS = {
    "source": [],
    "build": ["source"],
    "clean": ["build"],
    "build-nocheck": ["build"],
    "build-i386": ["source"],
    "blhc": ["build"],
    "lintian": ["build"],
    "reprotest": ["source"],
    "autopkgtest": ["build"],
    "piuparts": ["build"],
    "piuparts-upgrade": ["build"],
    "wrap-and-sort": ["source"],
    "file-conflicts": ["build"],
}
TOOLS = "sbuild uidmap iproute2 mmdebstrap autopkgtest piuparts devscripts apt-file python3-junit.xml dpkg-dev"
# The release's own lintian and blhc, and reprotest with what its variations run.
CHECKS = "lintian,blhc,reprotest,disorderfs,faketime,locales-all,sudo,diffoscope-minimal"
# Prints every file's path and sha256 and every directory's path under the current one, sorted.
MANIFEST = 'find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r f; do if [ -d "$f" ]; then echo "dir $f"; else sha256sum "$f"; fi; done'


def jobs_of(release, tools_release):
    """The jobs that run for RELEASE (a release of the matrix)."""
    left_out = {"file-conflicts": release.release != tools_release, "piuparts-upgrade": not release.upgrades_from}
    return [job for job in JOBS if not left_out.get(job)]


def check_jobs():
    """Every job named has its code, and every job's code is named: the fault as text, or None."""
    coded = {name[4:].replace("_", "-") for name in dir(PackageCI) if name.startswith("job_")}
    source = Path(__file__).read_text().splitlines()
    for name in sorted(set(JOBS) ^ coded):
        text = f'"{name}":' if name in JOBS else f"def job_{name.replace('-', '_')}("
        line = next(i for i, words in enumerate(source, 1) if text in words)
        return f"{__file__}:{line}: the package CI job {name} " + (
            "has no code" if name in JOBS else "is named in no job"
        )


def manifest(tree):
    """What MANIFEST prints in TREE, made here."""
    lines = []
    for path in sorted(("./" + str(p.relative_to(tree)) for p in Path(tree).rglob("*")), key=os.fsencode):
        full = Path(tree, path)
        lines.append(f"dir {path}" if full.is_dir() else f"{hashlib.sha256(full.read_bytes()).hexdigest()}  {path}")
    return lines


class PackageCI:
    """The jobs of one release, in DIR, with i386 built the WAY the run decided."""

    def __init__(self, release, tools_release, out, way):
        self.release, self.tools_release, self.out, self.way = release, tools_release, Path(out), way
        self.previous = release.upgrades_from
        changelog = Changelog(
            subprocess.run(["git", "show", "HEAD:debian/changelog"], cwd=PROJECT, capture_output=True, text=True).stdout
        )
        self.version, self.distribution = str(changelog.version), changelog.distributions
        self.head = roots.output("git", "rev-parse", "HEAD", cwd=PROJECT)
        self.tree, self.changes = f"tarvik-{self.version}", f"/ci/build/tarvik_{self.version}_amd64.changes"
        self.dsc = f"/ci/source/tarvik_{self.version}.dsc"
        self.name = release.release
        self.work = f"pci-{self.name}"

    def tar(self, flavour, release=None, arch="amd64"):
        return CACHE / f"{release or self.name}-{arch}-{flavour}.tar"

    def in_root(self, root, argv, binds=(), builder=None, cwd="/"):
        """Runs ARGV in an unpacked root of this release's (tools, checks...), as BUILDER if given;
        its output comes through a pipe, which a builder may open again as /dev/stderr."""
        user = ["runuser", "-u", "builder", "--", "env", "HOME=/home/builder"] if builder else []
        binds = [f"{self.out}:/ci", f"{CACHE}:/cache:ro", *binds]
        command = roots.enter(roots.work() / f"{self.work}-{root}", [*user, "env", "-C", cwd, *argv], binds)
        process = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        sys.stdout.write(process.stdout)
        sys.stdout.flush()
        return process

    def must(self, root, argv, why, **options):
        if self.in_root(root, argv, **options).returncode != 0:
            fail(why)

    def note(self, root, package, tool=None, more=""):
        admin = roots.work() / f"{self.work}-{root}" / "var/lib/dpkg"
        version = roots.output("dpkg-query", f"--admindir={admin}", "-W", "-f=${Version}", package)
        result("note", f"{tool or package} {version}{more}")

    def roots(self):
        """Makes every root the jobs use, unpacks the tools and checks roots, and the tree."""
        tools = ",".join(TOOLS.split() + (["ca-certificates"] if "https://" in roots.archive() else []))
        builder = ['--customize-hook=chroot "$1" useradd --create-home builder']
        ids = [f'--customize-hook=echo builder:100000:65536 >"$1/etc/sub{kind}id"' for kind in "ug"]
        tools = roots.tarball(
            "tools", self.tools_release, "amd64", "--variant=minbase", f"--include={tools}", *builder, *ids
        )
        roots.tarball("buildd", self.name, "amd64", "--variant=buildd")
        if self.way == "native":
            roots.tarball("buildd", self.name, "i386", "--variant=buildd")
        roots.tarball("minbase", self.name, "amd64", "--variant=minbase")
        checks = roots.tarball("checks", self.name, "amd64", "--variant=buildd", f"--include={CHECKS}", *builder)
        if self.previous:
            roots.tarball("buildd", self.previous, "amd64", "--variant=buildd")
            roots.tarball("minbase", self.previous, "amd64", "--variant=minbase")
        roots.unpack(tools, f"{self.work}-tools")
        roots.unpack(checks, f"{self.work}-checks")
        source = self.out / "source"
        shutil.rmtree(source, ignore_errors=True)
        source.mkdir(parents=True)
        archive = subprocess.run(
            ["git", "archive", f"--prefix={self.tree}/", "HEAD"], cwd=PROJECT, capture_output=True, check=True
        )
        subprocess.run(["tar", "-x", "-C", source], input=archive.stdout, check=True)
        # dpkg-source leaves out version-control files (its default -I), .gitignore here.
        kept = [line for line in manifest(source / self.tree) if not line.endswith((".gitignore", ".gitattributes"))]
        (source / "tree.manifest").write_text("\n".join(kept) + "\n")
        print(f"roots ready; tarvik {self.version} at {self.head}, for {self.name}")

    def compare(self, before, after, why):
        a, b = (Path(self.out, "source", name).read_text().splitlines() for name in (before, after))
        if a != b:
            sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(a, b, before, after, lineterm=""))
            fail(why)

    def job_source(self):
        """Makes the source package with dpkg-source -b; it must hold the tree, no more, no less."""
        self.note("tools", "dpkg-dev", "dpkg-source")
        self.must("tools", ["dpkg-source", "-b", self.tree], "dpkg-source -b failed", cwd="/ci/source")
        shutil.rmtree(self.out / "source/unpacked", ignore_errors=True)
        self.must("tools", ["dpkg-source", "-x", self.dsc, "unpacked"], "dpkg-source -x failed", cwd="/ci/source")
        (self.out / "source/unpacked.manifest").write_text("\n".join(manifest(self.out / "source/unpacked")) + "\n")
        self.compare(
            "tree.manifest", "unpacked.manifest", "the source package does not hold exactly the committed tree"
        )

    def sbuild(self, directory, tarball, prefix, *options):
        """Builds with sbuild in unshare mode in DIRECTORY of the outputs, from the source package,
        in a buildd root, build-essential and the Build-Depends only; the .changes names the
        changelog's distribution, as an upload would. After the build, debian/rules clean, and
        the tree's files and directories go into the log for the clean job."""
        path = self.out / directory
        path.mkdir(parents=True, exist_ok=True)
        uid = int(roots.output("chroot", roots.work() / f"{self.work}-tools", "id", "-u", "builder"))
        os.chown(path, uid, -1)
        after = f'cd %SBUILD_PKGBUILD_DIR && debian/rules clean && ({MANIFEST}) | sed "s/^/tree-after-clean: /"'
        argv = [
            *prefix,
            "sbuild",
            "--chroot-mode=unshare",
            f"--chroot=/cache/{tarball.name}",
            f"--dist={self.distribution}",
        ]
        argv += [
            "--source",
            "--arch-any",
            "--arch-all",
            "--no-run-lintian",
            "--no-run-piuparts",
            "--no-run-autopkgtest",
        ]
        self.must(
            "tools",
            [*argv, f"--finished-build-commands={after}", *options, self.dsc],
            "sbuild failed",
            builder=True,
            cwd=f"/ci/{directory}",
        )
        (path / "built-from").write_text(self.built_from(tarball, options))

    def built_from(self, tarball, options):
        """What a build's packages follow from: the commit, the buildd root and sbuild's options."""
        recipe = tarball.with_name(tarball.name + ".recipe").read_text()
        return f"{self.head} {int(tarball.stat().st_mtime)} {recipe} {' '.join(options)}\n"

    def job_build(self):
        """Source, arch-any and arch-all, with the tests."""
        self.note("tools", "sbuild")
        self.sbuild("build", self.tar("buildd"), [], "--arch=amd64")

    def job_build_nocheck(self):
        """The same without the tests: its packages must be the build's, bit for bit."""
        self.note("tools", "sbuild")
        self.sbuild("build-nocheck", self.tar("buildd"), [], "--arch=amd64", "--profiles=nocheck")
        debs = sorted(p.name for p in (self.out / "build").glob("*.deb"))
        for deb in debs:
            if (self.out / "build" / deb).read_bytes() != (self.out / "build-nocheck" / deb).read_bytes():
                fail(f"the nocheck build's {deb} differs from the build's")
        print("same:", *debs)
        if not debs:
            fail("the build made no package")

    def job_build_i386(self):
        """The same for i386: in an i386 root under the personality of a 32-bit machine where the
        kernel runs i386 programs, else cross-built, the tests under qemu-user, as sbuild is told."""
        self.note("tools", "sbuild", more=f", {self.way}")
        if self.way == "native":
            self.sbuild("build-i386", self.tar("buildd", arch="i386"), ["setarch", "i686"], "--arch=i386")
        else:
            prefix = ["env", "DEB_BUILD_OPTIONS=crossbuildcanrunhostbinaries"]
            self.sbuild("build-i386", self.tar("buildd"), prefix, "--host=i386", "--build=amd64", "--profiles=cross")

    def job_clean(self):
        """After the build, debian/rules clean left the tree as it was checked out."""
        self.note("tools", "dpkg-dev", "dpkg-buildpackage")
        build_log = self.out / f"build/tarvik_{self.version}_amd64.build"
        if not build_log.exists():
            fail("no build log")
        listed = [
            line[18:]
            for line in build_log.read_text(errors="replace").splitlines()
            if line.startswith("tree-after-clean: ")
        ]
        if not listed:
            fail("the build did not list its tree after cleaning")
        (self.out / "source/after-clean.manifest").write_text("\n".join(listed) + "\n")
        self.compare(
            "unpacked.manifest",
            "after-clean.manifest",
            "debian/rules clean does not bring back the tree as checked out",
        )

    def job_lintian(self):
        """lintian of the release, on the build's .changes."""
        self.note("checks", "lintian")
        self.must(
            "checks",
            ["lintian", "--display-info", "--pedantic", "--fail-on", "error,warning", self.changes],
            "lintian found faults",
        )

    def job_blhc(self):
        """blhc of the release, which knows its dpkg's flags: every compiler and linker line carries them."""
        self.note("checks", "blhc")
        build_log = f"/ci/build/tarvik_{self.version}_amd64.build"
        self.must(
            "checks", ["blhc", "--debian", "--line-numbers", "--all", build_log], "blhc found lines without the flags"
        )

    def job_reprotest(self):
        """reprotest in a fresh checks root: two builds that differ in every variation it knows give the
        same packages. They leave the tests out, which ship nothing (see build-nocheck)."""
        roots.unpack(self.tar("checks"), f"{self.work}-reprotest")
        self.note("reprotest", "reprotest")
        cache = [f"{roots.packages(self.name, 'amd64')}:/var/cache/apt/archives"]
        install = ["env", "DEBIAN_FRONTEND=noninteractive", "flock", "/var/cache/apt/archives/lock", "apt-get"]
        self.must("reprotest", ["apt-get", "update", "-qq"], "apt-get update failed", binds=cache)
        self.must(
            "reprotest",
            [*install, "build-dep", "-y", "-qq", "-Pnocheck", self.dsc],
            "the Build-Depends do not install",
            binds=cache,
        )
        argv = ["reprotest", "--verbose", "--store-dir=/ci/reprotest", "--vary=domain_host.use_sudo=1"]
        argv += [
            "--vary=user_group.available+=builder:builder",
            "--append-build-command=-Pnocheck",
            self.dsc,
            "--",
            "null",
        ]
        process = self.in_root("reprotest", argv)
        if process.returncode != 0:
            fail("the two builds differ")
        if any(
            "IGNORING" in line or ("WARNING" in line and "variation" in line) for line in process.stdout.splitlines()
        ):
            fail("a variation was not applied")

    def job_autopkgtest(self):
        """autopkgtest in a fresh root of the release through autopkgtest-virt-unshare: only exit
        status 0 passes (8, no test run, fails)."""
        self.note("tools", "autopkgtest")
        (self.out / "autopkgtest").mkdir(exist_ok=True)
        os.chown(
            self.out / "autopkgtest",
            int(roots.output("chroot", roots.work() / f"{self.work}-tools", "id", "-u", "builder")),
            -1,
        )
        virt = ["unshare", f"--release={self.name}", "--arch=amd64", f"--tarball=/cache/{self.tar('minbase').name}"]
        argv = ["autopkgtest", "--apt-upgrade", "--output-dir=/ci/autopkgtest/out", self.changes, "--", *virt]
        self.must("tools", argv, "autopkgtest failed", builder=True)

    def job_piuparts(self):
        """piuparts in a fresh root of the release: install, remove and purge, nothing left behind."""
        self.note("tools", "piuparts")
        argv = [
            "piuparts",
            f"--basetgz=/cache/{self.tar('minbase').name}",
            f"--distribution={self.name}",
            "--keep-sources-list",
        ]
        self.must("tools", [*argv, self.changes], "piuparts failed")

    def job_piuparts_upgrade(self):
        """Installs the build of the previous release (without the tests, which that release's run
        checks, and taken from its run beside this one where it built the same) in a root of that
        release, upgrades to this release and this build, then purges. Only the previous build's
        directory is bound in its root: the job's own log, growing in /ci, would look to piuparts
        like a file the purge left modified."""
        self.note("tools", "piuparts")
        previous, options = self.tar("buildd", self.previous), ("--arch=amd64", "--profiles=nocheck")
        here = self.out / f"build-{self.previous}"
        built = [
            p.parent
            for p in self.out.parent.glob("*/build-nocheck/built-from")
            if p.read_text() == self.built_from(previous, options)
        ]
        if built:
            print(f"the {self.previous} packages of {built[-1]}")
            here.mkdir(exist_ok=True)
            for deb in built[-1].glob("*.deb"):
                shutil.copy(deb, here)
        else:
            self.sbuild(here.name, previous, [], *options)
        self.must(
            "tools", ["sh", "-c", "dpkg-scanpackages . >Packages"], "dpkg-scanpackages failed", cwd=f"/ci/{here.name}"
        )
        argv = [
            "piuparts",
            f"--basetgz=/cache/{self.tar('minbase', self.previous).name}",
            f"--distribution={self.previous}",
        ]
        argv += [f"--distribution={self.name}", f"--mirror={roots.archive()} main", f"--bindmount=/ci/{here.name}"]
        argv += [f"--extra-repo=deb [trusted=yes] file:///ci/{here.name} ./", self.changes]
        self.must("tools", argv, "piuparts failed")

    def job_wrap_and_sort(self):
        """wrap-and-sort -ast changes nothing in debian/."""
        self.note("tools", "devscripts", "wrap-and-sort")
        shutil.rmtree(self.out / "wrap-and-sort", ignore_errors=True)
        shutil.copytree(self.out / "source" / self.tree, self.out / "wrap-and-sort", symlinks=True)
        self.must("tools", ["wrap-and-sort", "-ast"], "wrap-and-sort failed", cwd="/ci/wrap-and-sort")
        if subprocess.run(
            ["diff", "-ru", self.out / "source" / self.tree / "debian", self.out / "wrap-and-sort/debian"]
        ).returncode:
            fail("wrap-and-sort -ast changes debian/")

    def job_file_conflicts(self):
        """No file of the packages is in another package of the release (apt-file). An archive whose
        Contents files do not match its signed Release (apt refuses them: "File has unexpected size")
        gets them fetched as they are, said in the log."""
        self.note("tools", "devscripts", "deb-check-file-conflicts")
        if self.in_root("tools", ["apt-get", "update", "-qq"]).returncode != 0:
            site = roots.archive()
            for name in ("Contents-amd64", "Contents-all"):
                print(f"unverified: {name} of {self.name} main")
                target = f"/var/lib/apt/lists/{site.split('://')[1].replace('/', '_')}_dists_{self.name}_main_{name}.gz"
                self.must(
                    "tools",
                    ["/usr/lib/apt/apt-helper", "download-file", f"{site}/dists/{self.name}/main/{name}.gz", target],
                    "no Contents",
                )
        argv = ["deb-check-file-conflicts", f"--changes-file={self.changes}", "-o", "/ci/file-conflicts.xml"]
        self.must("tools", argv, "a file of the packages is in another package")

# SPDX-License-Identifier: MIT
"""The jobs of Debian's package CI on the committed HEAD for one release, each a case. The
tools are the Tools release's, in a root of their own; what they build and test in is the
release's. The roots case unpacks the roots once; the outputs go to the release's directory,
bound at /ci in a root, with the cached roots at /cache."""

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

# Each job and the jobs it needs; file-conflicts runs for the Tools release alone,
# piuparts-upgrade where the release upgrades from another.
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
# Prints every file's path and sha256 and every directory's path under the current one, sorted.
MANIFEST = (
    'find . -mindepth 1 | LC_ALL=C sort | while read -r f; do [ -d "$f" ] && echo "dir $f" || sha256sum "$f"; done'
)


def jobs_of(release, tools_release):
    left_out = {"file-conflicts": release.release != tools_release, "piuparts-upgrade": not release.upgrades_from}
    return [job for job in JOBS if not left_out.get(job)]


def changelog():
    """The committed changelog: the one place the package's version and distribution are read."""
    return Changelog(roots.output("git", "show", "HEAD:debian/changelog", cwd=PROJECT))


def check_jobs():
    """Every job named has its code, and every job's code is named: the fault, or None."""
    coded = {name[4:].replace("_", "-") for name in dir(PackageCI) if name.startswith("job_")}
    source = Path(__file__).read_text().splitlines()
    for name in sorted(set(JOBS) ^ coded):
        text = f'"{name}":' if name in JOBS else f"def job_{name.replace('-', '_')}("
        line = next(i for i, words in enumerate(source, 1) if text in words)
        return f"{__file__}:{line}: the package CI job {name} {'has no code' if name in JOBS else 'is not in JOBS'}"


def manifest(tree):
    """What MANIFEST prints in TREE."""
    lines = []
    for path in sorted(("./" + str(p.relative_to(tree)) for p in Path(tree).rglob("*")), key=os.fsencode):
        full = Path(tree, path)
        lines.append(f"dir {path}" if full.is_dir() else f"{hashlib.sha256(full.read_bytes()).hexdigest()}  {path}")
    return lines


class PackageCI:
    """The jobs of RELEASE, their outputs in OUT, i386 built the WAY the run decided."""

    def __init__(self, release, tools_release, out, way):
        self.name, self.tools_release, self.out, self.way = release.release, tools_release, Path(out), way
        self.previous = release.upgrades_from
        entry = changelog()
        self.version, self.distribution = str(entry.version), entry.distributions
        self.head = roots.output("git", "rev-parse", "HEAD", cwd=PROJECT)
        self.tree, self.dsc = f"tarvik-{self.version}", f"/ci/source/tarvik_{self.version}.dsc"
        self.changes = f"/ci/build/tarvik_{self.version}_amd64.changes"

    def tar(self, flavour, release=None, arch="amd64"):
        return CACHE / f"{release or self.name}-{arch}-{flavour}.tar"

    def root(self, name):
        return roots.work() / f"package-ci-{self.name}-{name}"

    def run(self, root, argv, why=None, builder=False, cwd="/", binds=()):
        """Runs ARGV in an unpacked root as root or builder; fails with WHY if it does."""
        # The output comes through a pipe, which builder may open again as /dev/stderr.
        user = ["runuser", "-u", "builder", "--", "env", "HOME=/home/builder"] if builder else []
        binds = [f"{self.out}:/ci", f"{CACHE}:/cache:ro", *binds]
        command = roots.enter(self.root(root), [*user, "env", "-C", cwd, *argv], binds)
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        print(done.stdout, end="", flush=True)
        if why and done.returncode:
            fail(why)
        return done

    def note(self, root, package, tool=None, more=""):
        admin = self.root(root) / "var/lib/dpkg"
        version = roots.output("dpkg-query", f"--admindir={admin}", "-W", "-f=${Version}", package)
        result("note", f"{tool or package} {version}{more}")

    def owned(self, directory):
        """DIRECTORY of the outputs, made and given to builder."""
        path = self.out / directory
        path.mkdir(parents=True, exist_ok=True)
        os.chown(path, int(roots.output("chroot", self.root("tools"), "id", "-u", "builder")), -1)
        return path

    def roots(self):
        """Makes every root the jobs use, unpacks the tools and checks roots, and copies the tree."""
        builder = ['--customize-hook=chroot "$1" useradd --create-home builder']
        ids = [f'--customize-hook=echo builder:100000:65536 >"$1/etc/sub{kind}id"' for kind in "ug"]
        include = "--include=" + ",".join(roots.packages_of("debian-ci-tools"))
        tools = roots.tarball("tools", self.tools_release, "amd64", "--variant=minbase", include, *builder, *ids)
        for arch in ["amd64"] + (["i386"] if self.way == "native" else []):
            roots.tarball("buildd", self.name, arch, "--variant=buildd")
        roots.tarball("minbase", self.name, "amd64", "--variant=minbase")
        include = "--include=" + ",".join(roots.packages_of("debian-ci-checks"))
        checks = roots.tarball("checks", self.name, "amd64", "--variant=buildd", include, *builder)
        for flavour in ("buildd", "minbase") if self.previous else ():
            roots.tarball(flavour, self.previous, "amd64", f"--variant={flavour}")
        roots.unpack(tools, self.root("tools"))
        roots.unpack(checks, self.root("checks"))
        source = self.out / "source"
        shutil.rmtree(source, ignore_errors=True)
        source.mkdir(parents=True)
        archive = subprocess.run(["git", "archive", f"--prefix={self.tree}/", "HEAD"], cwd=PROJECT, capture_output=True)
        subprocess.run(["tar", "-x", "-C", source], input=archive.stdout, check=True)
        # dpkg-source leaves out version-control files (its default -I), .gitignore here.
        kept = [line for line in manifest(source / self.tree) if not line.endswith((".gitignore", ".gitattributes"))]
        (source / "tree.manifest").write_text("\n".join(kept) + "\n")
        result("note", f"tarvik {self.version} at {self.head[:12]}")

    def compare(self, before, after, why):
        a, b = ((self.out / "source" / name).read_text().splitlines() for name in (before, after))
        sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(a, b, before, after, lineterm=""))
        if a != b:
            fail(why)

    def job_source(self):
        """Makes the source package with dpkg-source -b; it holds the tree, no more, no less."""
        self.note("tools", "dpkg-dev", "dpkg-source")
        self.run("tools", ["dpkg-source", "-b", self.tree], "dpkg-source -b failed", cwd="/ci/source")
        shutil.rmtree(self.out / "source/unpacked", ignore_errors=True)
        self.run("tools", ["dpkg-source", "-x", self.dsc, "unpacked"], "dpkg-source -x failed", cwd="/ci/source")
        (self.out / "source/unpacked.manifest").write_text("\n".join(manifest(self.out / "source/unpacked")) + "\n")
        self.compare(
            "tree.manifest", "unpacked.manifest", "the source package does not hold exactly the committed tree"
        )

    def sbuild(self, directory, tarball, prefix, *options):
        """Builds the source package with sbuild in unshare mode, in a buildd root."""
        # The .changes names the changelog's distribution, as an upload would; after the build,
        # debian/rules clean, and the tree's files go into the build log for the clean job.
        clean = f'cd %SBUILD_PKGBUILD_DIR && debian/rules clean && ({MANIFEST}) | sed "s/^/tree-after-clean: /"'
        argv = [*prefix, "sbuild", "--chroot-mode=unshare", f"--chroot=/cache/{tarball.name}", "--source"]
        argv += [f"--dist={self.distribution}", "--arch-any", "--arch-all", f"--finished-build-commands={clean}"]
        argv += ["--no-run-lintian", "--no-run-piuparts", "--no-run-autopkgtest", *options, self.dsc]
        self.run("tools", argv, "sbuild failed", builder=True, cwd=f"/ci/{self.owned(directory).name}")
        (self.out / directory / "built-from").write_text(self.built_from(tarball, options))

    def built_from(self, tarball, options):
        """What a build follows from: the commit, the buildd root as made, and sbuild's options."""
        recipe = tarball.with_name(tarball.name + ".recipe").read_text()
        return f"{self.head} {int(tarball.stat().st_mtime)} {recipe} {' '.join(options)}\n"

    def job_build(self):
        """Source, arch-any and arch-all, with the tests."""
        self.note("tools", "sbuild")
        self.sbuild("build", self.tar("buildd"), [], "--arch=amd64")

    def job_build_nocheck(self):
        """The same without the tests: its packages are the build's, bit for bit."""
        self.note("tools", "sbuild")
        self.sbuild("build-nocheck", self.tar("buildd"), [], "--arch=amd64", "--profiles=nocheck")
        debs = sorted(path.name for path in (self.out / "build").glob("*.deb")) or fail("the build made no package")
        for deb in debs:
            if (self.out / "build" / deb).read_bytes() != (self.out / "build-nocheck" / deb).read_bytes():
                fail(f"the nocheck build's {deb} differs from the build's")
        print("the same:", *debs)

    def job_build_i386(self):
        """The same for i386: natively in an i386 root, else cross-built, the tests under qemu-user."""
        self.note("tools", "sbuild", more=f", {self.way}")
        if self.way == "native":
            self.sbuild("build-i386", self.tar("buildd", arch="i386"), ["setarch", "i686"], "--arch=i386")
        else:
            cross = ["--host=i386", "--build=amd64", "--profiles=cross"]
            self.sbuild(
                "build-i386", self.tar("buildd"), ["env", "DEB_BUILD_OPTIONS=crossbuildcanrunhostbinaries"], *cross
            )

    def job_clean(self):
        """After the build, debian/rules clean left the tree as it was checked out."""
        self.note("tools", "dpkg-dev", "dpkg-buildpackage")
        log = self.out / f"build/tarvik_{self.version}_amd64.build"
        lines = log.read_text(errors="replace").splitlines() if log.exists() else fail("no build log")
        listed = [line[18:] for line in lines if line.startswith("tree-after-clean: ")]
        (self.out / "source/after-clean.manifest").write_text("\n".join(listed) + "\n")
        self.compare("unpacked.manifest", "after-clean.manifest", "debian/rules clean does not bring the tree back")

    def job_lintian(self):
        """The release's lintian on the build's .changes."""
        self.note("checks", "lintian")
        argv = ["lintian", "--display-info", "--pedantic", "--fail-on", "error,warning", self.changes]
        self.run("checks", argv, "lintian found faults")

    def job_blhc(self):
        """The release's blhc, which knows its dpkg's flags: every compiler and linker line has them."""
        self.note("checks", "blhc")
        argv = ["blhc", "--debian", "--line-numbers", "--all", f"/ci/build/tarvik_{self.version}_amd64.build"]
        self.run("checks", argv, "blhc found lines without the flags")

    def job_reprotest(self):
        """Two builds that differ in every variation reprotest knows give the same packages."""
        # They leave out the tests, which ship nothing (see build-nocheck).
        roots.unpack(self.tar("checks"), self.root("reprotest"))
        self.note("reprotest", "reprotest")
        cache = [f"{roots.packages(self.name, 'amd64')}:/var/cache/apt/archives"]
        install = ["env", "DEBIAN_FRONTEND=noninteractive", "flock", "/var/cache/apt/archives/lock", "apt-get"]
        self.run("reprotest", ["apt-get", "update", "-qq"], "apt-get update failed", binds=cache)
        self.run(
            "reprotest", [*install, "build-dep", "-y", "-qq", "-Pnocheck", self.dsc], "no Build-Depends", binds=cache
        )
        argv = ["reprotest", "--verbose", "--store-dir=/ci/reprotest", "--vary=domain_host.use_sudo=1"]
        argv += [
            "--vary=user_group.available+=builder:builder",
            "--append-build-command=-Pnocheck",
            self.dsc,
            "--",
            "null",
        ]
        said = self.run("reprotest", argv, "the two builds differ").stdout
        if "IGNORING" in said or any("WARNING" in line and "variation" in line for line in said.splitlines()):
            fail("a variation was not applied")

    def job_autopkgtest(self):
        """autopkgtest in a fresh root of the release: only exit status 0 passes (8, no test run, fails)."""
        self.note("tools", "autopkgtest")
        self.owned("autopkgtest")
        virt = ["unshare", f"--release={self.name}", "--arch=amd64", f"--tarball=/cache/{self.tar('minbase').name}"]
        argv = ["autopkgtest", "--apt-upgrade", "--output-dir=/ci/autopkgtest/out", self.changes, "--", *virt]
        self.run("tools", argv, "autopkgtest failed", builder=True)

    def job_piuparts(self):
        """piuparts in a fresh root of the release: install, remove and purge, nothing left behind."""
        self.note("tools", "piuparts")
        argv = ["piuparts", f"--basetgz=/cache/{self.tar('minbase').name}", f"--distribution={self.name}"]
        self.run("tools", [*argv, "--keep-sources-list", self.changes], "piuparts failed")

    def job_piuparts_upgrade(self):
        """piuparts from the previous release's build, upgraded to this release and build, then purged."""
        # The previous build leaves out the tests, which its own run checks, and comes from its run
        # beside this one where that built the same. Only its directory is bound in the root: the
        # job's log, growing in /ci, would look to piuparts like a file the purge left modified.
        self.note("tools", "piuparts")
        tarball, options, here = (
            self.tar("buildd", self.previous),
            ("--arch=amd64", "--profiles=nocheck"),
            f"build-{self.previous}",
        )
        made = self.built_from(tarball, options)
        built = [p.parent for p in self.out.parent.glob("*/build-nocheck/built-from") if p.read_text() == made]
        if built:
            print(f"the {self.previous} packages of {built[-1]}")
            shutil.copytree(built[-1], self.out / here, dirs_exist_ok=True)
        else:
            self.sbuild(here, tarball, [], *options)
        self.run("tools", ["sh", "-c", "dpkg-scanpackages . >Packages"], "dpkg-scanpackages failed", cwd=f"/ci/{here}")
        argv = [
            "piuparts",
            f"--basetgz=/cache/{self.tar('minbase', self.previous).name}",
            f"--distribution={self.previous}",
        ]
        argv += [f"--distribution={self.name}", f"--mirror={roots.archive()} main", f"--bindmount=/ci/{here}"]
        self.run(
            "tools", [*argv, f"--extra-repo=deb [trusted=yes] file:///ci/{here} ./", self.changes], "piuparts failed"
        )

    def job_wrap_and_sort(self):
        """wrap-and-sort -ast changes nothing in debian/."""
        self.note("tools", "devscripts", "wrap-and-sort")
        shutil.rmtree(self.out / "wrap-and-sort", ignore_errors=True)
        shutil.copytree(self.out / "source" / self.tree, self.out / "wrap-and-sort", symlinks=True)
        self.run("tools", ["wrap-and-sort", "-ast"], "wrap-and-sort failed", cwd="/ci/wrap-and-sort")
        if subprocess.run(
            ["diff", "-ru", self.out / "source" / self.tree / "debian", self.out / "wrap-and-sort/debian"]
        ).returncode:
            fail("wrap-and-sort -ast changes debian/")

    def job_file_conflicts(self):
        """No file of the packages is in another package of the release (apt-file)."""
        # An archive whose Contents files do not match its signed Release (apt refuses them: "File
        # has unexpected size") gets them fetched as they are, said in the log.
        self.note("tools", "devscripts", "deb-check-file-conflicts")
        if self.run("tools", ["apt-get", "update", "-qq"]).returncode:
            site = roots.archive()
            for name in ("Contents-amd64", "Contents-all"):
                print(f"unverified: {name} of {self.name} main")
                target = f"/var/lib/apt/lists/{site.split('://')[1].replace('/', '_')}_dists_{self.name}_main_{name}.gz"
                url = f"{site}/dists/{self.name}/main/{name}.gz"
                self.run("tools", ["/usr/lib/apt/apt-helper", "download-file", url, target], f"no {name}")
        argv = ["deb-check-file-conflicts", f"--changes-file={self.changes}", "-o", "/ci/file-conflicts.xml"]
        self.run("tools", argv, "a file of the packages is in another package")

# SPDX-License-Identifier: MIT
"""What CI runs, as cases: the suite here and in fresh roots, the desktops and drivers,
the cross-built architectures and Debian's package CI, each plan made from the matrix."""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from . import debci, matrix, report, roots
from .cases import Case, fail, result
from .roots import CACHE, PROJECT

RUN = [sys.executable, str(PROJECT / ".ci" / "driver" / "main.py"), "step"]
COMMON = ["bash", str(PROJECT / "scripts" / "common.sh")]
DESKTOPS = ("dwm", "openbox", "xfwm4", "mutter", "weston")  # each its package's name, as TARVIK_DESKTOP takes it
DRIVERS = ("llvmpipe", "softpipe", "zink")  # as TARVIK_GL_DRIVER takes them
SUITE = "the README's test command"
MACHINE = "This machine: mmdebstrap and qemu-user"
CROSS = "the cross-built architectures"  # the lock of their steps


def machine(cases, arches):
    """CASES after the one that installs this machine's tools for roots and emulation, and makes
    ARCHES run under qemu-user."""
    return [Case(MACHINE, [*RUN, "machine", *dict.fromkeys(arches)])] + cases


def suite_here(label):
    return [Case(f"{label} (this machine)", [*RUN, "run-in", "-", "--keep", "--", "scripts/test.sh"], alone=True)]


def suite_in_root(release, arch, command=(), drivers=False, personality=()):
    """A fresh root of RELEASE and ARCH, the suite (or COMMAND) in it and, with DRIVERS, the Mesa drivers."""
    label = release.label + ("" if arch == "amd64" else f" {arch}")
    where = f"root-{release.release}-{arch}"
    made = Case(f"{label}: a fresh root", [*RUN, "root", "minbase", release.release, arch, where], needs=[MACHINE])
    bind = f"--bind={CACHE}/packages/{release.release}-{arch}:/var/cache/apt/archives"
    chosen = [f"--personality={word}" for word in personality]
    run = [*RUN, "run-in", where, "--keep", bind, *chosen, "--"]
    suite = Case(f"{label}: {SUITE if not command else ' '.join(command)}", [*run, *(command or ["scripts/test.sh"])])
    suite.needs, suite.alone = [made.name], True
    cases = [made, suite]
    if drivers:
        install = [*RUN, "run-in", where, bind, "--", "bash", "scripts/common.sh", "install_groups", "gl-drivers"]
        cases.append(Case(f"{label}: installing the Mesa drivers", install, needs=[suite.name]))
    for driver in DRIVERS if drivers else ():
        layers = [*RUN, "layers", "TARVIK_GL_DRIVER", driver, "build-test", where]
        cases.append(Case(f"{label}: Mesa driver {driver}", layers, needs=[cases[2].name], alone=True))
    return cases


def desktops_here(build_dir, desktops=True):
    """The desktop and fault layers under each desktop, then each Mesa driver on dwm."""
    groups = ["build", "play", "virtual-desktop", "tests", "gl-drivers"] + (["desktops"] if desktops else [])
    install = Case("Desktops: installing them", [*COMMON, "install_groups", *groups])
    build = Case("Desktops: building", [*COMMON, "build_project", str(build_dir)], needs=[install.name])
    cases = [install, build]
    for variable, names in (("TARVIK_DESKTOP", DESKTOPS if desktops else ()), ("TARVIK_GL_DRIVER", DRIVERS)):
        for name in names:
            kind = "Desktop" if variable == "TARVIK_DESKTOP" else "Mesa driver"
            layers = [*RUN, "layers", variable, name, str(build_dir), "-"]
            cases.append(Case(f"{kind} {name}", layers, needs=[build.name], alone=True))
    return cases


def endian(arch):
    return roots.output("dpkg-architecture", "-a", arch, "-qDEB_HOST_ARCH_ENDIAN")


def cross(release, arches, in_root=True):
    """Each of ARCHES cross-built, its build-time tests run and the game played under emulation,
    one architecture after another, in a fresh root of RELEASE or on this machine."""
    where = f"cross-{release.release}" if in_root else "-"
    bind = f"--bind={CACHE}/packages/{release.release}-amd64:/var/cache/apt/archives"
    run_in = [*RUN, "run-in", where, bind, "--", "env", f"TARVIK_VERSION={debci.changelog().version}"]
    cases = []
    if in_root:
        root = [*RUN, "root", "minbase", release.release, "amd64", where]
        cases.append(Case(f"{release.label} cross: a fresh root", root, needs=[MACHINE]))
    cases.append(Case(f"{release.label} cross: building the desktop checks", [*run_in, "scripts/cross.sh", "harness"]))
    cases[-1].needs = [cases[-2].name if in_root else MACHINE]
    harness, previous = cases[-1].name, None
    tree = roots.work() / where / "root/tarvik" if in_root else PROJECT
    here = endian("amd64")
    for arch in arches:
        steps = [
            ("installing its cross toolchain and build dependencies", "toolchain"),
            ("cross-building the package, its build-time tests under qemu-user", "build"),
            ("the build-time tests passed", f"junit {tree}/build-cross/{arch}/package/tarvik-*/obj-*/unit-tests.xml"),
            ("installing the game with its Mesa", "game"),
            ("cross-compiling the swap tracer and clear_red", "helpers"),
        ]
        # A program of the other byte order shows the wrong colours on this machine's X server, as
        # over ssh -X (a known limitation, kept in view here): red arrives with its bytes reversed.
        # The game then plays on ARCH's own X server.
        if endian(arch) == here:
            steps.append(("clear_red on this machine's X server", "red ff0000"))
        else:
            steps.append(("clear_red on this machine's X server, of the other byte order", "red 00ff[0-9a-f]{2}"))
            steps += [("installing its own X server", "server"), ("clear_red on its own X server", "red ff0000")]
        steps += [
            ("playing it on a virtual desktop", "play"),
            ("every desktop check passed", f"junit {tree}/build-cross/{arch}/play.xml"),
        ]
        needs = [harness]
        for name, words in steps:
            step, *rest = words.split()
            argv = [*RUN, "junit", *rest] if step == "junit" else [*run_in, "scripts/cross.sh", step, arch, *rest]
            # The desktop checks keep time under emulation too, and an emulated build beside the play
            # slowed the game past their limits: one cross-built architecture's step runs at a time.
            after = [previous] if previous else []
            cases.append(Case(f"{release.label} {arch}: {name}", argv, needs=needs, after=after, lock=CROSS))
            needs = [cases[-1].name]
        reset = Case(
            f"{release.label} {arch}: leaving the root for the next", [*run_in, "scripts/cross.sh", "reset", arch]
        )
        reset.after, previous = needs, reset.name
        cases.append(reset)
    return cases


def package_ci(release, tools_release, way, run_dir):
    """Debian's package CI jobs for RELEASE, in RUN_DIR/package-ci-RELEASE, after its roots."""
    label, out = f"{release.label} package CI", run_dir / f"package-ci-{release.release}"
    common = [release.release, str(out), way]
    cases = [Case(f"{label}: roots", [*RUN, "package-ci", "roots", *common], needs=[MACHINE])]
    for job in debci.jobs_of(release, tools_release):
        needs = [f"{label}: {need}" for need in debci.JOBS[job]] or [cases[0].name]
        cases.append(Case(f"{label}: {job}", [*RUN, "package-ci", job, *common], needs=needs, lock=label))
    return cases


def ci(releases, host, way, why, run_dir):
    """The whole run from the matrix: the suite on every release, this one here and the others in
    fresh roots, one after another, and i386 where it runs natively; the desktops and drivers; then,
    side by side, the cross-built architectures and the package CI, which wait for what they check
    rather than keep time (the redraw pace, which does, is proven by the suites)."""
    cases = []
    for release in releases:
        if "amd64" not in release.archs("Native"):
            continue
        if release.release == host:
            cases += suite_here(release.label)
        else:
            cases += suite_in_root(release, "amd64", drivers=release.yes("Drivers"))
    for release in releases:
        if "i386" in release.archs("Native"):
            if way == "native":
                cases += suite_in_root(release, "i386", personality=["i686"])
            else:
                skip = f"i386 runs emulated here ({why}): it is cross-built and played with the Cross architectures"
                cases.append(Case(f"{release.label} i386: {SUITE}", [], skip=skip))
    cases += desktops_here(PROJECT / "build-test")
    tools, arches = matrix.tools(releases), []
    for release in releases:
        emulated = ["i386"] if way == "emulated" and "i386" in release.archs("Native") else []
        if release.archs("Cross") or emulated:
            arches += emulated + release.archs("Cross")
            cases += cross(release, emulated + release.archs("Cross"))
        if release.yes("Package-CI"):
            arches += ["i386"] if way == "emulated" else []
            cases += package_ci(release, tools, way, run_dir)
    return machine(cases, arches)


def limit(cases, releases):
    """Gives each case of a release the matrix's Time-Limit for it, where it has one."""
    for case in cases:
        release = next((r for r in releases if re.match(re.escape(r.label) + r"\b", case.name)), None)
        case.limit = int(release.time_limit) if release and release.time_limit else case.limit
    return cases


# The steps that cases run through `.ci/run step NAME ...`.


def step_machine(*arches):
    subprocess.run([*COMMON, "install_groups", "roots", "emulation"], check=True)
    roots.use_emulators(arches)


def step_root(flavour, release, arch, name):
    """Unpacks a fresh root and clones the committed HEAD into it, but for scripts/, which is bound in."""
    root = roots.unpack(roots.tarball(flavour, release, arch, f"--variant={flavour}"), name)
    head = roots.output("git", "rev-parse", "HEAD", cwd=PROJECT)
    roots.run("git", "clone", "-q", "--no-hardlinks", PROJECT, root / "root/tarvik")
    roots.run("git", "-C", root / "root/tarvik", "checkout", "-q", "--detach", head)
    result("note", f"{release}-{arch}-{flavour}, the project at {head[:12]}")


def place(where, argv, cwd=".", binds=(), personality=()):
    """The command that runs ARGV here or in the root WHERE, in CWD of the project, and that tree."""
    if where == "-":
        return ["env", "-C", str(PROJECT / cwd), *argv], PROJECT
    root, inside = roots.work() / where, ["env", "-C", f"/root/tarvik/{cwd}", *argv]
    return roots.enter(root, inside, binds, personality), root / "root/tarvik"


def step_run_in(words):
    """Runs a command here or in a root, and keeps what it left in the builds in the case's
    directory: ctest's JUnit files, logs and pictures."""
    parser = argparse.ArgumentParser(prog="run-in")
    parser.add_argument("where")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--bind", action="append", default=[])
    parser.add_argument("--personality", action="append", default=[])
    options, argv = parser.parse_known_args(words)
    setarch = ["setarch", *options.personality] if options.personality else []
    binds = [*options.bind, f"{PROJECT / 'scripts'}:/root/tarvik/scripts:ro"]
    command, tree = place(options.where, argv[1:] if argv[:1] == ["--"] else argv, ".", binds, setarch)
    status = subprocess.run(command).returncode
    for path in tree.glob("build-*/**/*") if options.keep else ():
        if path.suffix in (".xml", ".log", ".png") and "CMakeFiles" not in path.parts and path.is_file():
            target = Path(os.environ["TARVIK_CASE_DIR"], path.relative_to(tree))
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(path, target)
    raise SystemExit(status)


def passed(tests):
    """How many of ctest's TESTS passed, and which did not."""
    others = [name for name, outcome, *_ in tests if outcome != "passed"]
    return f"{len(tests) - len(others)}/{len(tests)} tests passed" + (
        f"; not passed: {' '.join(others)}" * bool(others)
    )


def step_junit(pattern):
    """Every test of ctest's JUnit files passed, and at least one ran; the files are kept."""
    files = sorted(Path("/").glob(pattern.lstrip("/")))
    tests = [test for path in files for test in report.ctest_results(path)]
    for path in files:
        shutil.copy(path, Path(os.environ["TARVIK_CASE_DIR"], f"{path.parent.name}-{path.name}"))
    result("note", passed(tests))
    if not tests or any(outcome != "passed" for _, outcome, *_ in tests):
        fail("not every test passed" if tests else f"no test ran ({pattern})")


def step_layers(variable, name, build_dir, where):
    """The desktop and fault layers with VARIABLE set to NAME, here or in a root; its note gives the
    desktop's version, the tests passed and the renderer that the swap tracer noted."""
    junit = Path(os.environ["TARVIK_CASE_DIR"], "ctest.xml")
    ctest = ["ctest", "-L", "desktop|faults", "--output-on-failure", "--output-junit"]
    argv = ["env", f"{variable}={name}", *ctest, str(junit) if where == "-" else "/case/ctest.xml"]
    command, tree = place(where, argv, build_dir)
    status = subprocess.run(command).returncode
    admin = [] if where == "-" else ["--admindir", str(roots.work() / where / "var/lib/dpkg")]
    version = ""
    if variable == "TARVIK_DESKTOP":
        version = roots.output("dpkg-query", *admin, "-W", "-f=${Package} ${Version}", name) + "; "
    last = tree / build_dir / "Testing/Temporary/LastTest.log"
    lines = last.read_text(errors="replace").splitlines() if last.exists() else []
    renderer = next((line[10:] for line in lines if line.startswith("renderer: ")), "unknown")
    tests = report.ctest_results(junit) if junit.exists() else []
    result("note", f"{version}{passed(tests)}; renderer {renderer}")
    if status:
        failed = [test for test, outcome, *_ in tests if outcome == "failed"]
        fail(f"{len(failed)} failed: {' '.join(failed)}" if tests else f"ctest ended with status {status}")


def step_package_ci(job, release, out, way):
    releases = matrix.read(matrix.PATH)
    ci = debci.PackageCI(matrix.find(releases, release), matrix.tools(releases), out, way)
    ci.out.mkdir(parents=True, exist_ok=True)
    ci.roots() if job == "roots" else getattr(ci, f"job_{job.replace('-', '_')}")()


def step(words):
    """Runs the step a case names."""
    name, *args = words
    steps = {"machine": step_machine, "root": step_root, "junit": step_junit, "layers": step_layers}
    steps.update({"package-ci": step_package_ci, "run-in": lambda *words: step_run_in(words)})
    steps[name](*args)

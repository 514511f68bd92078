# SPDX-License-Identifier: MIT
"""CI's driver, run by .ci/run: every stage, cross step and package CI job of the matrix a
case with a time limit, at most --jobs at once, one record each. A run leaves one directory
($TARVIK_CI_DIR or /var/tmp/tarvik-ci-DATE, or the command's own) with every case's log and
result, records.jsonl, junit.xml and summary.md. See docs/development.md."""

import argparse
import json
import os
import shlex
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from driver import debci, matrix, plans, report, roots  # noqa: E402
from driver.cases import Runner, select, slug  # noqa: E402

MATRIX = matrix.PATH
STAMP = time.strftime("%Y%m%d-%H%M%S")


def refuse(message):
    print(f".ci/run: {message}", file=sys.stderr)
    raise SystemExit(2)


def parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--jobs", type=int, default=2 * os.cpu_count(), help="cases at once (twice the cores)")
    common.add_argument("--list", action="store_true", help="list the cases, changing nothing")
    top = argparse.ArgumentParser(prog=".ci/run", parents=[common], description=__doc__.split(". A run")[0])
    top.add_argument(
        "--only", metavar="PATTERN", action="append", help="the cases whose names hold PATTERN, and their needs"
    )
    top.add_argument("--rerun-failed", metavar="DIR", help="the cases that failed in the run in DIR, and their needs")
    top.add_argument("--record", nargs=2, metavar=("NAME", "DIR"), help="the run in DIR to docs/ci-NAME.md")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    test_on = commands.add_parser("test-on", parents=[common], help="the suite in a fresh root of RELEASE")
    test_on.add_argument("--arch", default="amd64", help="i386 (natively), or others joined by commas, cross-built")
    debian_ci = commands.add_parser("debian-ci", parents=[common], help="Debian's package CI for RELEASE")
    for command in (test_on, debian_ci):
        command.add_argument("--i386", choices=("native", "emulated"), help="how i386 runs (this kernel tells)")
        command.add_argument("--out", metavar="DIR", help="the run's directory")
        command.add_argument("release")
    test_on.add_argument("what", nargs=argparse.REMAINDER, metavar="COMMAND", help="what to run (scripts/test.sh)")
    test_cross = commands.add_parser("test-cross", parents=[common], help="the cross steps here, not in a root")
    test_cross.add_argument("arches", nargs="+", metavar="ARCH")
    desktops = commands.add_parser("desktops", parents=[common], help="the desktop tests under each desktop and driver")
    desktops.add_argument("--drivers", action="store_true", help="the Mesa drivers only")
    desktops.add_argument("build_dir", nargs="?", default=str(roots.PROJECT / "build-desktops"))
    return top


def plan(options, releases, way, why):
    """The cases the command asks for, and the run's directory."""
    tools = matrix.tools(releases)
    release = matrix.find(releases, getattr(options, "release", "none"))
    if hasattr(options, "release") and not release:
        refuse(f"{options.release} is no release of {MATRIX}")
    emulated = ["i386"] if way == "emulated" else []
    if options.command == "test-on":
        arches, out = options.arch.split(","), options.out or f"/var/tmp/tarvik-test-on-{release.release}-{STAMP}"
        if arches == ["amd64"] or (arches == ["i386"] and way == "native"):
            setarch = ["i686"] if arches == ["i386"] else []
            return plans.machine(plans.suite_in_root(release, arches[0], options.what, personality=setarch), []), out
        return plans.machine(plans.cross(release, arches), arches), out
    if options.command == "debian-ci":
        if not release.yes("Package-CI"):
            refuse(f"{release.release} has no Package-CI: yes in {MATRIX}")
        out = Path(options.out or f"/var/tmp/tarvik-debian-ci-{release.release}-{STAMP}")
        return plans.machine(plans.package_ci(release, tools, way, out), emulated), out
    if options.command == "test-cross":
        here = matrix.find(releases, roots.codename())
        return (
            plans.machine(plans.cross(here, options.arches, in_root=False), options.arches),
            roots.PROJECT / "build-cross/run",
        )
    if options.command == "desktops":
        build = Path(options.build_dir).resolve()
        return plans.desktops_here(build, desktops=not options.drivers), build / "desktops"
    out = Path(os.environ.get("TARVIK_CI_DIR") or f"/var/tmp/tarvik-ci-{STAMP}")
    cases = plans.ci(releases, roots.codename(), way, why, out)
    if options.rerun_failed:
        records = map(json.loads, Path(options.rerun_failed, "records.jsonl").read_text().splitlines())
        # The cases that failed, and those that their failure kept from running.
        failed = {r["case"] for r in records if r["result"] == "failed" or r["why"].startswith("needs ")}
        return select(cases, names=[case.name for case in cases if case.name in failed]), out
    return (select(cases, options.only) if options.only else cases), out


def execute(cases, run_dir, jobs, way, why):
    """Runs CASES, their roots in a work directory of their own, and writes and prints the run's
    report; exits 0 if no case failed."""
    run_dir.mkdir(parents=True, exist_ok=True)
    facts = dict(date=time.strftime("%Y-%m-%d", time.gmtime()), cores=os.cpu_count(), jobs=jobs, i386=f"{way} ({why})")
    facts.update(roots=len(list(roots.CACHE.glob("*.tar"))), packages=len(list(roots.CACHE.glob("packages/*/*.deb"))))
    facts["head"] = roots.output("git", "rev-parse", "--short", "HEAD", cwd=roots.PROJECT)
    print(f"=== the run's directory: {run_dir}\n=== i386: {way}, {why}", flush=True)
    registered = roots.I386.exists()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    begin, runner = time.monotonic(), Runner(run_dir, jobs, say=lambda line: print(line, flush=True))
    for number, case in enumerate(cases, 1):
        case.dir = run_dir / f"{number:02d}-{slug(case.name)}"
    try:
        roots.work().mkdir(mode=0o700)
        passed = runner.run(cases)
    finally:
        roots.remove_work(roots.work())
        if not registered:
            roots.let_go_i386()
    records = [runner.records[case.name] for case in cases if case.name in runner.records]
    summary, closing = report.write(run_dir, records, facts, round(time.monotonic() - begin))
    if os.environ.get("TARVIK_TEST_ON_LOG"):  # every case's log in one, as test-on's was
        logs = [f"==== {case.name}\n" + (case.dir / "log").read_text(errors="replace") for case in cases if case.argv]
        Path(os.environ["TARVIK_TEST_ON_LOG"]).write_text("".join(logs))
    print(f"{summary}\n=== the run's directory: {run_dir}\n{closing}")
    raise SystemExit(0 if passed and records else 1)


def main(argv):
    if argv[:1] == ["step"]:
        return plans.step(argv[1:])
    options = parser().parse_args(argv)
    if options.record:
        name, run_dir = options.record
        summary = Path(run_dir, "summary.md")
        text = summary.read_text() if summary.exists() else refuse(f"no summary.md in {run_dir}")
        header = f"<!-- SPDX-{''}License-Identifier: MIT -->\n<!-- written by .ci/run --record {name} -->\n"
        return (roots.PROJECT / "docs" / f"ci-{name}.md").write_text(header + text)
    if debci.check_jobs():
        refuse(debci.check_jobs())
    try:
        releases = matrix.read(MATRIX)
    except matrix.MatrixError as fault:
        refuse(fault)
    if options.command == "debian-ci" and options.list:
        return print("\n".join(debci.jobs_of(matrix.find(releases, options.release), matrix.tools(releases))))
    way, why = getattr(options, "i386", None), "as the caller decided"
    if not way:
        way, why = roots.i386_way()
    os.environ["TARVIK_ROOT_WORK"] = f"/var/tmp/tarvik-roots.{STAMP}-{os.getpid()}"  # made by execute
    cases, run_dir = plan(options, releases, way, why)
    cases = plans.limit(cases, releases)
    if not options.list:
        return execute(cases, Path(run_dir), options.jobs, way, why)
    print(f"matrix: {MATRIX}\ni386: {way}, {why}")
    for number, case in enumerate(cases, 1):
        facts = [f"limit {case.limit} s"] + ["alone"] * case.alone + [f"needs {need}" for need in case.needs]
        print(f"{number:3}. {case.name} ({'; '.join(facts + [f'after {c}' for c in case.after])})")
        print(f"     skipped: {case.skip}" if case.skip else f"     {shlex.join(case.argv)}")


if __name__ == "__main__":
    main(sys.argv[1:])

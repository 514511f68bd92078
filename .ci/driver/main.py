# SPDX-License-Identifier: MIT
"""Continuous integration, as .ci/matrix gives it: every stage, cross step and package CI
job a case with a time limit, at most --jobs at once, one record each. A run leaves one
directory ($TARVIK_CI_DIR or /var/tmp/tarvik-ci-DATE) with every case's log and result,
records.jsonl, junit.xml and summary.md. See docs/development.md, Continuous integration.

  .ci/run [--only PATTERN | --rerun-failed DIR] [--jobs N] [--list]
  .ci/run --record NAME DIR          writes the summary of the run in DIR to docs/ci-NAME.md
  .ci/run test-on [--arch ARCH[,ARCH...]] [--i386 WAY] [--out DIR] RELEASE [COMMAND...]
  .ci/run test-cross ARCH...         the cross steps on this machine, as in a fresh root
  .ci/run debian-ci [--i386 WAY] [--out DIR] [--list] RELEASE
  .ci/run desktops [--drivers] [BUILD_DIR]"""

import argparse
import json
import os
import shlex
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from driver import debci, matrix, plans, report, roots  # noqa: E402
from driver.cases import Runner, select, slug  # noqa: E402

PROJECT = roots.PROJECT
MATRIX = Path(os.environ.get("TARVIK_MATRIX", PROJECT / ".ci" / "matrix"))


def refuse(message):
    print(f".ci/run: {message}", file=sys.stderr)
    raise SystemExit(2)


def read_matrix():
    """The matrix, checked before anything runs, with the package CI's jobs against their code."""
    try:
        releases = matrix.read(MATRIX)
    except matrix.MatrixError as fault:
        refuse(str(fault))
    fault = debci.check_jobs()
    if fault:
        refuse(fault)
    return releases


def release_of(releases, name):
    return matrix.find(releases, name) or refuse(f"{name} is no release of {MATRIX}")


def list_cases(cases, way, why):
    print(f"matrix: {MATRIX}\ni386: {way}, {why}")
    for number, case in enumerate(cases, 1):
        facts = [f"limit {case.limit} s"] + (["alone"] if case.alone else []) + [f"after {n}" for n in case.needs]
        print(f"{number:3}. {case.name}" + (f"\n     skipped: {case.skip}" if case.skip else f" ({'; '.join(facts)})"))
        if case.argv:
            print("     " + shlex.join(case.argv))


def execute(cases, run_dir, jobs, way, why, log=None):
    """Runs CASES with their roots in a work directory of their own, writes the run's report and
    prints its summary; exits 0 if no case failed."""
    run_dir = Path(run_dir)
    run_dir.mkdir(parents=True, exist_ok=True)
    facts = dict(date=time.strftime("%Y-%m-%d", time.gmtime()), cores=os.cpu_count(), jobs=jobs, i386=f"{way} ({why})")
    facts["roots"] = len(list(roots.CACHE.glob("*.tar")))
    facts["packages"] = len(list(roots.CACHE.glob("packages/*/*.deb")))
    print(f"=== the run's directory: {run_dir}\n=== i386: {way}, {why}", flush=True)
    registered = roots.I386.exists()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    begin = time.monotonic()
    runner = Runner(run_dir, jobs, say=lambda line: print(line, flush=True))
    for number, case in enumerate(cases, 1):
        case.dir = run_dir / f"{number:02d}-{slug(case.name)}"
    try:
        passed = runner.run(cases)
    finally:
        roots.remove_work(roots.work())
        if not registered:
            roots.let_go_i386()
    records = [runner.records[c.name] for c in cases if c.name in runner.records]
    summary, closing = report.write(run_dir, records, facts, round(time.monotonic() - begin))
    if log:
        with open(log, "w") as file:
            for case in cases:
                if (case.dir / "log").exists():
                    file.write(f"==== {case.name}\n" + (case.dir / "log").read_text(errors="replace"))
    print(f"{summary}\n=== the run's directory: {run_dir}\n{closing}")
    raise SystemExit(0 if passed and records else 1)


def main(argv):
    command = argv[0] if argv and argv[0] in ("test-on", "test-cross", "debian-ci", "desktops", "step") else "ci"
    words = argv[1:] if command != "ci" else argv
    if command == "step":
        return plans.step(words)
    parser = argparse.ArgumentParser(prog=f".ci/run {command}".replace(" ci", ""), description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=2 * os.cpu_count(), help="cases at once (twice the cores)")
    parser.add_argument("--list", action="store_true", help="lists the cases and changes nothing")
    stamp = time.strftime("%Y%m%d-%H%M%S")
    if command == "ci":
        parser.add_argument("--only", metavar="PATTERN", help="the cases whose names match, and what they need")
        parser.add_argument(
            "--rerun-failed", metavar="DIR", help="the cases that failed in that run, and what they need"
        )
        parser.add_argument("--record", nargs=2, metavar=("NAME", "DIR"))
    elif command in ("test-on", "debian-ci"):
        parser.add_argument("--i386", choices=("native", "emulated"))
        parser.add_argument("--out", metavar="DIR")
        parser.add_argument("--arch", default="amd64") if command == "test-on" else None
        parser.add_argument("release")
        if command == "test-on":
            parser.add_argument("what", nargs=argparse.REMAINDER)
    elif command == "test-cross":
        parser.add_argument("arches", nargs="+")
    else:
        parser.add_argument("--drivers", action="store_true")
        parser.add_argument("build_dir", nargs="?", default=str(PROJECT / "build-desktops"))
    options = parser.parse_args(words)
    if command == "ci" and options.record:
        name, run_dir = options.record
        summary = Path(run_dir, "summary.md")
        text = summary.read_text() if summary.exists() else refuse(f"no summary in {run_dir}")
        Path(PROJECT, "docs", f"ci-{name}.md").write_text(
            f"<!-- SPDX-{''}License-Identifier: MIT -->\n<!-- written by .ci/run --record {name} -->\n{text}"
        )
        return
    releases = read_matrix()
    way, why = (getattr(options, "i386", None), "as the caller decided")
    if not way:
        way, why = roots.i386_way(look_only=options.list)
    work = (
        Path(tempfile.mkdtemp(prefix="tarvik-roots.", dir="/var/tmp"))
        if not options.list
        else Path("/var/tmp/tarvik-roots.X")
    )
    os.environ["TARVIK_ROOT_WORK"] = str(work)
    log = None
    if command == "ci":
        host = matrix.find(releases, roots.output("sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"))
        run_dir = os.environ.get("TARVIK_CI_DIR") or f"/var/tmp/tarvik-ci-{stamp}"
        cases = plans.ci(releases, host and host.release, way, Path(run_dir))
        if options.only or options.rerun_failed:
            failed = []
            if options.rerun_failed:
                records = Path(options.rerun_failed, "records.jsonl").read_text().splitlines()
                failed = [r["case"] for r in map(json.loads, records) if r["result"] == "failed"]
            cases = select(cases, options.only, [n for n in failed if n in {c.name for c in cases}])
    elif command == "test-on":
        release = release_of(releases, options.release)
        arches = options.arch.split(",")
        run_dir = options.out or f"/var/tmp/tarvik-test-on-{release.release}-{options.arch.replace(',', '-')}-{stamp}"
        log = os.environ.get("TARVIK_TEST_ON_LOG") or f"{run_dir}/test-on.log"
        if arches == ["amd64"] or (arches == ["i386"] and way == "native"):
            personality = ["i686"] if arches == ["i386"] else []
            cases = plans.machine(plans.suite_in_root(release, arches[0], options.what, personality=personality), [])
        else:
            cases = plans.machine(plans.cross(release, arches), arches)
    elif command == "debian-ci":
        release = release_of(releases, options.release)
        if not release.yes("Package-CI"):
            refuse(f"{release.release} has no Package-CI: yes in {MATRIX}")
        tools = next(r.release for r in releases if r.yes("Tools"))
        if options.list:
            return print("\n".join(debci.jobs_of(release, tools)))
        run_dir = options.out or f"/var/tmp/tarvik-debian-ci-{release.release}-{stamp}"
        cases = plans.machine(
            plans.package_ci(release, tools, way, Path(run_dir)), ["i386"] if way == "emulated" else []
        )
    elif command == "test-cross":
        host = matrix.find(releases, roots.output("sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"))
        run_dir = PROJECT / "build-cross" / "run"
        cases = plans.machine(plans.cross(host, options.arches, in_root=False), options.arches)
    else:
        run_dir = Path(options.build_dir) / "desktops"
        cases = plans.desktops_here(Path(options.build_dir).resolve(), desktops=not options.drivers)
    if options.list:
        return list_cases(cases, way, why)
    execute(cases, run_dir, options.jobs, way, why, log)


if __name__ == "__main__":
    main(sys.argv[1:])

# SPDX-License-Identifier: MIT
"""CI's driver through its entry point: the matrix it refuses, the cases it picks, and how
its runner ends, skips and records cases; and the README's releases against the matrix."""

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / ".ci"))
from driver import cases, matrix, report  # noqa: E402

GOOD = (SOURCE / ".ci" / "matrix").read_text()


def ci(*args, matrix_text=GOOD, tree=SOURCE):
    """Runs .ci/run with ARGS on a matrix of MATRIX_TEXT; returns its status, output, the processor
    seconds it took (which a busy machine does not stretch) and the matrix's file."""
    with tempfile.NamedTemporaryFile("w", suffix=".matrix") as file:
        file.write(matrix_text)
        file.flush()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TARVIK_MATRIX": file.name}
        done = subprocess.run([tree / ".ci" / "run", *args], capture_output=True, text=True, env=env)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        seconds = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        return done.returncode, done.stdout + done.stderr, seconds, file.name


class MatrixRefusals(unittest.TestCase):
    def refused(self, matrix_text, line, fault, tree=SOURCE):
        status, output, seconds, name = ci("--list", matrix_text=matrix_text, tree=tree)
        self.assertEqual(status, 2, output)
        self.assertIn(f"{name}:{line}: {fault}" if line else fault, output)
        self.assertLess(seconds, 5)

    def test_refuses_each_fault_naming_its_line(self):
        self.refused(GOOD.replace("Number: 13", "Numbr: 13"), 18, "unknown field Numbr")
        self.refused(GOOD.replace("Status: next\nNative: amd64\nPackage", "Native: amd64\nPackage"), 32, "Status must")
        self.refused(GOOD.replace("Status: next", "Status: later", 1), 29, "Status must be supported or next")
        self.refused(GOOD.replace("Cross: arm64", "Cross: arm46"), 21, "arm46 is no architecture")
        self.refused(GOOD.replace("Tools: yes\n", ""), 1, "one release, not 0, must have Tools: yes")
        self.refused(GOOD + "\nRelease: duke\nStatus: next\nTools: yes\n", 38, "one release, not 2")
        self.refused(GOOD.replace("Upgrades-From: bookworm", "Upgrades-From: buster"), 24, "buster is no release")
        self.refused(GOOD + "\nRelease: forky\nNumber: 14\nStatus: next\n", 38, "forky already names the release")

    def test_refuses_a_job_without_code(self):
        with tempfile.TemporaryDirectory() as tree:
            for part in (".ci", "scripts"):
                shutil.copytree(SOURCE / part, Path(tree, part))
            debci = Path(tree, ".ci/driver/debci.py")
            debci.write_text(
                debci.read_text().replace('"blhc": ["build"],', '"blhc": ["build"],\n    "frobnicate": [],')
            )
            self.refused(GOOD, 0, "the package CI job frobnicate has no code", tree=Path(tree))


class Selection(unittest.TestCase):
    def listed(self, *args, matrix_text=GOOD):
        status, output, *_ = ci("--list", *args, matrix_text=matrix_text)
        self.assertEqual(status, 0, output)
        return re.findall(r"^ *\d+\. (.*?) \(limit (\d+) s", output, re.M)

    def test_only_runs_the_matching_cases_and_what_they_need_in_their_time_limits(self):
        listed = self.listed("--only", "arm64", matrix_text=GOOD.replace("Tools: yes", "Tools: yes\nTime-Limit: 42"))
        names = [name for name, _ in listed]
        self.assertEqual([limit for name, limit in listed if name.startswith("Debian 13")], ["42"] * (len(names) - 1))
        needed = ["This machine: mmdebstrap and qemu-user", "Debian 13 cross: a fresh root"]
        self.assertEqual(names[:3], needed + ["Debian 13 cross: building the desktop checks"])
        self.assertTrue(names[3:] and all(name.startswith("Debian 13 arm64: ") for name in names[3:]), names)

    def test_rerun_failed_runs_the_failed_cases_those_they_kept_from_running_and_their_needs(self):
        with tempfile.TemporaryDirectory() as run:
            records = [("Debian 12 package CI: lintian", "failed", ""), ("Debian 12 package CI: build", "passed", "")]
            records += [("Debian 12 package CI: blhc", "skipped", "needs Debian 12 package CI: build, which failed")]
            text = "".join(json.dumps(dict(case=c, result=r, why=w)) + "\n" for c, r, w in records)
            Path(run, "records.jsonl").write_text(text)
            names = [name for name, _ in self.listed("--rerun-failed", run)]
        needed = ["roots", "source", "build", "blhc", "lintian"]
        self.assertEqual(
            names, ["This machine: mmdebstrap and qemu-user"] + [f"Debian 12 package CI: {n}" for n in needed]
        )


class Runner(unittest.TestCase):
    def run_cases(self, *listed):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)
        for number, case in enumerate(listed):
            case.dir = self.dir / str(number)
        runner = cases.Runner(self.dir, 2, say=lambda line: None)
        return runner.run(list(listed)), runner.records

    def test_ends_a_case_at_its_limit_and_records_it_failed(self):
        cases.GRACE = 1
        begin = time.monotonic()
        passed, records = self.run_cases(cases.Case("hangs", ["sh", "-c", "trap '' TERM; sleep 60"], limit=1))
        self.assertFalse(passed)
        self.assertEqual((records["hangs"]["result"], records["hangs"]["why"]), ("failed", "timed out after 1 s"))
        self.assertLess(time.monotonic() - begin, 10)

    def test_reports_skips_with_their_reasons_and_reads_the_result_file(self):
        says = 'echo "note: said" >"$TARVIK_RESULT"; echo "why: it broke" >>"$TARVIK_RESULT"; exit 3'
        passed, records = self.run_cases(
            cases.Case("breaks", ["sh", "-c", says]),
            cases.Case("needs it", ["true"], needs=["breaks"]),
            cases.Case("does not apply", ["true"], skip="no such kernel here"),
        )
        self.assertFalse(passed)
        self.assertEqual([records["breaks"][key] for key in ("result", "why", "note")], ["failed", "it broke", "said"])
        self.assertEqual(records["needs it"]["why"], "needs breaks, which failed")
        facts = dict(head="abc1234", date="today", cores=2, jobs=2, roots=0, packages=0, i386="native")
        summary, closing = report.write(self.dir, list(records.values()), facts, 1)
        self.assertIn("| does not apply | skipped | 0 s | no such kernel here |", summary)
        self.assertEqual(closing, "0 passed, 1 failed, 2 skipped")
        junit = (self.dir / "junit.xml").read_text()
        self.assertIn('<testcase classname="CI" name="does not apply" time="0">', junit)
        self.assertIn('<skipped message="no such kernel here" />', junit)


class Records(unittest.TestCase):
    def test_the_readme_lists_the_matrix_releases(self):
        rows = []
        for release in matrix.read(SOURCE / ".ci" / "matrix"):
            name = " ".join(filter(None, [release.number, release.release, release.alias and f"({release.alias})"]))
            status = "followed as the next release" if release.status == "next" else release.status
            cross = ", ".join(release.archs("Cross"))
            archs = ", ".join(release.archs("Native")) + (
                f"; {cross} cross-built and played under emulation" if cross else ""
            )
            rows.append(f"| {name} | {status} | {archs} |")
        readme = (SOURCE / "README.md").read_text().split("## Supported releases and architectures")[1]
        self.assertEqual(
            [line for line in readme.split("\n## ")[0].splitlines() if re.match(r"\| [0-9a-z]", line)], rows
        )

    def test_the_docs_name_the_supported_releases_of_the_matrix(self):
        supported = [r for r in matrix.read(SOURCE / ".ci" / "matrix") if r.status == "supported"]
        named = " or ".join(f"Debian {r.number} ({r.release})" for r in supported)
        short = f"Debian {' or '.join(r.number for r in supported)}"
        for page in ["README.md"] + [f"docs/{p.name}" for p in (SOURCE / "docs").glob("*.md")]:
            text = (SOURCE / page).read_text()
            for found in re.findall(r"Debian \d+ \(\w+\)(?: or Debian \d+ \(\w+\))+", text):
                self.assertEqual(found, named, page)
            for found in re.findall(r"[Oo]n (Debian \d+(?: or \d+)+),", text):
                self.assertEqual(found, short, page)

    def test_the_ci_records_count_every_desktop_test(self):
        if "TARVIK_DESKTOP_TESTS" not in os.environ:
            self.skipTest("ctest gives the count of the desktop and fault tests in TARVIK_DESKTOP_TESTS")
        count = int(os.environ["TARVIK_DESKTOP_TESTS"])
        for record in sorted((SOURCE / "docs").glob("ci-*.md")):
            for row in re.findall(r"^\| (?:Desktop|.*Mesa driver) .*", record.read_text(), re.M):
                self.assertIn(f"/{count} tests passed", row, f"{record.name}: run the CI and record it again")


if __name__ == "__main__":
    unittest.main()

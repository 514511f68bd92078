# SPDX-License-Identifier: MIT
"""A run's records as JUnit and Markdown, with ctest's JUnit files read, not spliced."""

import xml.etree.ElementTree as ET
from pathlib import Path


def ctest_results(path):
    """The tests of a JUnit file of ctest's: name, result (passed, failed, skipped), message, seconds."""
    tests = []
    for case in ET.parse(path).getroot().iter("testcase"):
        failure, skipped = case.find("failure"), case.find("skipped")
        result = "failed" if failure is not None else "skipped" if skipped is not None else "passed"
        if case.get("status") not in (None, "run", "fail", "notrun", "disabled"):
            result = "failed"  # a status ctest does not write proves nothing
        message = (failure if failure is not None else skipped if skipped is not None else case).get("message", "")
        tests.append((case.get("name"), result, message, float(case.get("time") or 0)))
    return tests


def ctest_files(run_dir):
    """Every JUnit file that ctest wrote in the run's directory, by its place there."""
    found = {}
    for path in sorted(Path(run_dir).rglob("*.xml")):
        try:
            if ET.parse(path).getroot().tag == "testsuite":
                found[str(path.relative_to(run_dir))] = ctest_results(path)
        except ET.ParseError:
            continue
    return found


def suite(name, tests):
    """A testsuite element of (name, result, message, seconds) tests."""
    element = ET.Element("testsuite", name=name, tests=str(len(tests)))
    for key in ("failed", "skipped"):
        element.set("failures" if key == "failed" else key, str(sum(t[1] == key for t in tests)))
    for test, result, message, seconds in tests:
        case = ET.SubElement(element, "testcase", classname=name, name=test, time=f"{seconds:.0f}")
        if result != "passed":
            ET.SubElement(case, "failure" if result == "failed" else "skipped", message=message)
    return element


def counts(tests):
    return {key: sum(t[1] == key for t in tests) for key in ("passed", "failed", "skipped")}


def write(run_dir, records, facts, seconds):
    """Writes junit.xml and summary.md of the run in RUN_DIR; returns the summary and the closing line."""
    run_dir = Path(run_dir)
    ctests = ctest_files(run_dir)
    cases = [(r["case"], r["result"], r["why"] or r["note"], r["seconds"]) for r in records]
    root = ET.Element("testsuites", name="tarvik CI", time=str(seconds))
    root.append(suite("CI", cases))
    for path, tests in ctests.items():
        root.append(suite(path, tests))
    every = cases + [test for tests in ctests.values() for test in tests]
    root.attrib.update({k: str(v) for k, v in counts(every).items()})
    ET.indent(root)
    ET.ElementTree(root).write(run_dir / "junit.xml", encoding="UTF-8", xml_declaration=True)
    cases_count, every_count = counts(cases), counts(every)
    verdict = "every case passed" if not cases_count["failed"] else f"{cases_count['failed']} case(s) failed"
    lines = [
        f"# CI at {facts['head']}, {facts['date']}",
        "",
        f"`.ci/run` on {facts['cores']} cores, {facts['jobs']} cases at once, with {facts['roots']} roots "
        f"and {facts['packages']} packages cached as it started, i386 {facts['i386']}: {verdict}, in {seconds} s.",
        "Cases: {passed} passed, {failed} failed, {skipped} skipped.".format(**cases_count),
        "",
        "| case | result | time | note |",
        "|---|---|---|---|",
    ]
    for r in records:
        why = f"why: {r['why']}; log: {r['log']}" if r["result"] == "failed" else r["why"]
        lines.append(
            f"| {r['case']} | {r['result']} | {r['seconds']} s | {'; '.join(filter(None, [r['note'], why]))} |"
        )
    lines += ["", "## ctest's tests", "", "| JUnit file | tests passed | not passed |", "|---|---|---|"]
    for path, tests in ctests.items():
        others = " ".join(t[0] for t in tests if t[1] != "passed") or "none"
        lines.append(f"| {path} | {counts(tests)['passed']}/{len(tests)} | {others} |")
    text = "\n".join(lines) + "\n"
    (run_dir / "summary.md").write_text(text)
    return text, "{passed} passed, {failed} failed, {skipped} skipped".format(**every_count)

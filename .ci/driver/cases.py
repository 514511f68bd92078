# SPDX-License-Identifier: MIT
"""Cases and their run: each a command with a time limit, one record each."""

import fnmatch
import json
import os
import re
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path
from subprocess import DEVNULL, STDOUT, Popen

DEFAULT_LIMIT = 1800  # seconds a case may take unless it or the matrix says otherwise
GRACE = 30  # seconds between asking a timed-out case to end and killing it


@dataclass
class Case:
    name: str
    argv: list
    limit: int = DEFAULT_LIMIT
    needs: list = field(default_factory=list)  # cases that must pass first
    after: list = field(default_factory=list)  # cases that must have ended first
    lock: str = ""  # cases of one lock run one at a time, in order
    alone: bool = False  # keeps time: runs with no other case beside it
    skip: str = ""  # why the case does not apply
    dir: Path = None


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")[:60]


def select(cases, only=None, names=None):
    """The cases whose names hold a pattern of ONLY or are in NAMES, with every case they need."""
    by_name = {case.name: case for case in cases}
    patterns = [f"*{pattern.lower()}*" for pattern in only or []]
    wanted = {c.name for c in cases if any(fnmatch.fnmatch(c.name.lower(), p) for p in patterns)} | set(names or [])
    todo = list(wanted)
    while todo:
        for need in by_name[todo.pop()].needs:
            if need not in wanted:
                wanted.add(need)
                todo.append(need)
    return [case for case in cases if case.name in wanted]


def result(key, value):
    """Says a line of the case's result file: its note, why it failed, or why it does not apply."""
    print(f"{key}: {value}", flush=True)
    if os.environ.get("TARVIK_RESULT"):
        with open(os.environ["TARVIK_RESULT"], "a") as file:
            file.write(f"{key}: {value}\n")


def fail(why):
    result("why", why)
    raise SystemExit(1)


def read_result(path):
    """The last note, why and skip lines of a case's result file."""
    result = {}
    if path.exists():
        for line in path.read_text(errors="replace").splitlines():
            key, _, value = line.partition(": ")
            if key in ("note", "why", "skip"):
                result[key] = value
    return result


class Runner:
    """Runs cases, at most JOBS at once, and writes a record a case to RUN_DIR/records.jsonl."""

    def __init__(self, run_dir, jobs, say=print):
        self.run_dir, self.jobs, self.say = Path(run_dir), jobs, say
        self.records, self.running = {}, {}
        self.run_dir.mkdir(parents=True, exist_ok=True)
        self.file = open(self.run_dir / "records.jsonl", "a")

    def record(self, case, result, seconds=0, why="", note=""):
        record = dict(case=case.name, result=result, seconds=round(seconds), why=why, note=note)
        record["log"] = str(case.dir.relative_to(self.run_dir) / "log") if case.dir else ""
        self.records[case.name] = record
        self.file.write(json.dumps(record) + "\n")
        self.file.flush()
        said = [f": {why}"] * bool(why) + [f" ({note})"] * bool(note)
        self.say(f"=== {case.name}: {result} in {round(seconds)} s" + "".join(said))

    def start(self, case):
        case.dir.mkdir(parents=True, exist_ok=True)
        (case.dir / "result").unlink(missing_ok=True)
        env = dict(os.environ, TARVIK_RESULT=str(case.dir / "result"), TARVIK_CASE_DIR=str(case.dir))
        self.say(f"=== {case.name} ...")
        with open(case.dir / "log", "ab") as log:
            process = Popen(case.argv, stdin=DEVNULL, stdout=log, stderr=STDOUT, env=env, start_new_session=True)
        self.running[case.name] = (case, process, time.monotonic(), None)

    def ended(self, case, process, began, stopped):
        said = read_result(case.dir / "result")
        if stopped:
            result, why = "failed", f"timed out after {case.limit} s"
        elif process.returncode:
            result, why = "failed", said.get("why") or f"exit status {process.returncode}"
        else:
            result, why = ("skipped", said["skip"]) if "skip" in said else ("passed", "")
        self.record(case, result, time.monotonic() - began, why, said.get("note", ""))
        if result == "failed":
            tail = (case.dir / "log").read_text(errors="replace").splitlines()[-30:]
            self.say("\n".join([f"---- {case.dir / 'log'} ends:"] + tail))

    def poll(self):
        now = time.monotonic()
        for name, (case, process, began, stopped) in list(self.running.items()):
            if process.poll() is not None:
                del self.running[name]
                self.ended(case, process, began, stopped)
            elif now - began > case.limit + (GRACE if stopped else 0):
                os.killpg(process.pid, signal.SIGKILL if stopped else signal.SIGTERM)
                self.running[name] = (case, process, began, stopped or now)

    def blocked(self, case):
        """Why CASE cannot start now (a string), or that it cannot run at all (a record made)."""
        for need in case.needs:
            if need in self.records and self.records[need]["result"] != "passed":
                self.record(case, "skipped", why=f"needs {need}, which {self.records[need]['result']}")
                return "done"
        if case.skip:
            self.record(case, "skipped", why=case.skip)
            return "done"
        waits = [n for n in case.needs + case.after if n in self.names and n not in self.records]
        if waits or any(c.lock and c.lock == case.lock for c, *_ in self.running.values()):
            return "waits"
        if len(self.running) >= self.jobs or any(c.alone for c, *_ in self.running.values()):
            return "full"
        return "waits" if case.alone and self.running else ""

    def run(self, cases):
        """Runs CASES in their order as far as needs, locks and room allow; True if none failed."""
        self.names = {case.name for case in cases}
        pending = list(cases)
        try:
            while pending or self.running:
                for case in list(pending):
                    why = self.blocked(case)
                    if why == "done":
                        pending.remove(case)
                    elif not why:
                        pending.remove(case)
                        self.start(case)
                    elif case.alone or why == "full":
                        break  # nothing after a case that keeps time starts before it
                self.poll()
                time.sleep(0.2 if self.running else 0)
        except (KeyboardInterrupt, SystemExit):
            self.say("=== interrupted: ending the cases that run")
        finally:
            for case, process, began, _ in self.running.values():
                os.killpg(process.pid, signal.SIGTERM)
                process.wait()
                self.record(case, "failed", time.monotonic() - began, "interrupted")
            self.file.close()
        return not pending and all(record["result"] != "failed" for record in self.records.values())

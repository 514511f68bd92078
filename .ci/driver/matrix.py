# SPDX-License-Identifier: MIT
"""The matrix of releases and architectures that CI proves, read and checked."""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from debian.deb822 import Deb822

PATH = Path(os.environ.get("TARVIK_MATRIX", Path(__file__).resolve().parents[1] / "matrix"))
FIELDS = ("Release", "Number", "Alias", "Status", "Native", "Cross", "Drivers", "Package-CI", "Upgrades-From")
FIELDS += ("Tools", "Time-Limit")  # docs/development.md says what each means
YES_NO = ("Drivers", "Package-CI", "Tools")


class MatrixError(Exception):
    """A fault of the matrix, with the file and line where it is."""


@dataclass
class Release:
    fields: dict
    line: int

    def __getattr__(self, name):
        return self.fields.get(name.replace("_", "-").title().replace("Ci", "CI"), "")

    @property
    def label(self):
        return f"Debian {self.number or self.release}"

    def archs(self, field):
        return self.fields.get(field, "").split()

    def yes(self, field):
        return self.fields.get(field) == "yes"


def paragraphs(path):
    """Yields each paragraph's first line and text, comments left out."""
    lines, first = [], 0
    for number, line in enumerate(Path(path).read_text().splitlines() + [""], 1):
        if line.startswith("#"):
            continue
        if line.strip():
            first = first or number
            lines.append(line)
        elif lines:
            yield first, "\n".join(lines) + "\n"
            lines, first = [], 0


def read(path):
    """The releases of the matrix at PATH, or MatrixError naming the first fault."""
    releases = [Release(dict(Deb822(text)), line) for line, text in paragraphs(path)]
    known = subprocess.run(["dpkg-architecture", "-L"], capture_output=True, text=True).stdout.split()

    def fault(release, field, what):
        offset = next((i for i, key in enumerate(release.fields) if key == field), 0)
        raise MatrixError(f"{path}:{release.line + offset}: {what}")

    names = {}
    for release in releases:
        for field in release.fields:
            if field not in FIELDS:
                fault(release, field, f"unknown field {field} (known: {', '.join(FIELDS)})")
        if not release.release:
            fault(release, None, "a paragraph without a Release")
        if release.status not in ("supported", "next"):
            fault(release, "Status", f"Status must be supported or next, not {release.status!r}")
        for field in ("Native", "Cross"):
            for arch in release.archs(field):
                if arch not in known:
                    fault(release, field, f"{arch} is no architecture that dpkg-architecture -L knows")
        for field in YES_NO:
            if release.fields.get(field, "yes") not in ("yes", "no"):
                fault(release, field, f"{field} must be yes or no")
        if not release.fields.get("Time-Limit", "1").isdigit():
            fault(release, "Time-Limit", "Time-Limit must be a number of seconds")
        for field in ("Release", "Number", "Alias"):
            name = release.fields.get(field)
            if name and name in names:
                fault(release, field, f"{name} already names the release of line {names[name].line}")
            names.setdefault(name, release)
    tools = [release for release in releases if release.yes("Tools")]
    if len(tools) != 1:
        line = tools[1].line if tools else 1
        raise MatrixError(f"{path}:{line}: one release, not {len(tools)}, must have Tools: yes")
    for release in releases:
        if release.upgrades_from and release.upgrades_from not in names:
            fault(release, "Upgrades-From", f"{release.upgrades_from} is no release of the matrix")
    return releases


def tools(releases):
    """The release whose tools the package CI uses: read() lets one release alone have Tools: yes."""
    return next(release.release for release in releases if release.yes("Tools"))


def find(releases, name):
    """The release of the matrix named NAME (its Release, Number or Alias), or None."""
    return next((r for r in releases if name in (r.release, r.number, r.alias)), None)

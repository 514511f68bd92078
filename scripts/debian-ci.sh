#!/bin/sh
# SPDX-License-Identifier: MIT
# CI's driver runs this: see .ci/run, and docs/development.md for its options.
exec "$(dirname "$0")/../.ci/run" debian-ci "$@"

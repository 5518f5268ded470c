#!/usr/bin/env bash
# The end-to-end suite in both ways of following the VM's state: once as
# the test command runs it (the state watch, the default), once with every
# job that names no mode given <state_poll/> (the state query every second),
# through the suite's LARKSPINDLE_E2E_STATE_MODE=poll.
#   scripts/e2e_modes.sh [PRESET] [-- CTEST_ARGS...]
# PRESET is a configured and built test preset (default release). The test
# command itself runs a representative table in both modes
# (tests/e2e/test_e2e_state_watch.cpp); this runs all of it, taking twice
# the suite's time, and is not part of it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=release
if (($#)) && [[ $1 != -- ]]; then preset=$1; shift; fi
(($#)) && [[ $1 == -- ]] && shift
jobs=${JOBS:-$(nproc)}
status=0
for mode in watch poll; do
    echo "== e2e suite, state mode: $mode"
    if [[ $mode == poll ]]; then
        LARKSPINDLE_E2E_STATE_MODE=poll ctest --preset "$preset" -L e2e -j "$jobs" --output-on-failure "$@" || status=1
    else
        env -u LARKSPINDLE_E2E_STATE_MODE ctest --preset "$preset" -L e2e -j "$jobs" --output-on-failure "$@" || status=1
    fi
done
exit $status

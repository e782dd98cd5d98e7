#!/usr/bin/env bash
# The fault soak of the real program: `scripts/live-soak.sh [minutes] [branches] [seed] [options]`.
# Builds, starts a throwaway MariaDB and runs `branches` (3 to 5, default 3) `tarvelo` programs at
# once over one server database and the reference web service (with its store delays where it
# offers them), an accounting application writing into each branch's database for `minutes`
# (default 10): records, invoices with lines, edits of other branches' records, deletions, and
# deletions refused by a row at another branch that names the record, dropped later and the record
# deleted again. Now and then a program is killed with SIGKILL and started again. Then the writers
# stop; once everything is quiet (or nothing has changed for --stuck SECONDS, default 300, or after
# --quiet SECONDS, default 1800) it prints the records lost, duplicated and diverged, the deletions
# not carried out, the copies not closed and the ledger rows left, with what is left over. Each
# branch's logs go to build/live-soak-logs/branch-NN. Further options go to the soak: --no-delays (a
# web service that stores at once), --quiet, --stuck, --exe PATH, --refweb PATH. Exits non-zero
# unless every count is 0. Not a test (the suite runs a short one).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARVELO_BUILD_DIR:-$root/build}"
minutes="${1:-10}"
branches="${2:-3}"
seed="${3:-1}"
shift $(($# < 3 ? $# : 3))

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target tarvelo tarvelo-refweb tarvelo-livesoak

# shellcheck source=tests/support/mariadb.sh
source "$root/tests/support/mariadb.sh"
work=$(mktemp -d /tmp/tarvelo-live-soak.XXXXXX)
trap 'stop_test_mariadb "$work"' EXIT
start_test_mariadb "$work"

status=0
"$build/tests/tarvelo-livesoak" --minutes "$minutes" --branches "$branches" --seed "$seed" \
  --logs "$build/live-soak-logs" "$@" || status=$?
# 77: the program may not send its ICMP echo here (the soak said how to allow it).
exit $status

#!/usr/bin/env bash
# tarvelo-refweb's store delays: the usage names them, a bad value is refused with a message that
# names the flag and exit status 2, and good values start the service (its address on the first
# line of standard output, the delays it plays on standard error). Usage: refweb_options_test.sh PROGRAM
set -uo pipefail
refweb=$1
fail=0
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT

"$refweb" --help 2>"$w/usage" >/dev/null
for flag in "--store-delay MIN-MAX" "--slow-stores PERCENT:MIN-MAX" "--seed N"; do
  grep -qF -- "$flag" "$w/usage" || { echo "FAIL: the usage does not name $flag"; fail=1; }
done

refused() {
  local flag=$1 value=$2 status
  "$refweb" --db-port 1 "$flag" "$value" >"$w/out" 2>"$w/err"
  status=$?
  if [ "$status" -ne 2 ]; then
    echo "FAIL: $flag '$value' ended with status $status, not 2"; fail=1
  elif ! grep -qF -- "$flag wants" "$w/err" || ! grep -qF -- "\"$value\"" "$w/err"; then
    echo "FAIL: $flag '$value' gave no clear message:"; cat "$w/err"; fail=1
  fi
}
for v in 5-2 50 -1-5 0-600001 a-b "0-50 " 0--50; do refused --store-delay "$v"; done
for v in 2:1000 101:1-2 2:1000-3000x 2 :1-2 2:3000-1000 -2:1-2; do refused --slow-stores "$v"; done
for v in -3 x 4294967296; do refused --seed "$v"; done

# The soak's call, exactly.
"$refweb" --db-port 1 --store-delay 0-50 --slow-stores 2:1000-3000 --seed 9 >"$w/out" 2>"$w/err" &
pid=$!
for _ in $(seq 100); do [ -s "$w/out" ] && break; sleep 0.05; done
if ! head -n1 "$w/out" | grep -qE '^http://127\.0\.0\.1:[0-9]+/test1/$'; then
  echo "FAIL: the service did not start with good delays:"; cat "$w/out" "$w/err"; fail=1
fi
grep -qF "stores commit 0-50 ms, 2% 1000-3000 ms after their stamp (seed 9)" "$w/err" \
  || { echo "FAIL: the delays played are not said:"; cat "$w/err"; fail=1; }
kill "$pid" 2>/dev/null
wait "$pid"
status=$?
[ "$status" -eq 0 ] || { echo "FAIL: SIGTERM ended the service with status $status"; fail=1; }
[ "$fail" -eq 0 ] && echo "ok: bad store delays refused with status 2, good ones served"
exit "$fail"

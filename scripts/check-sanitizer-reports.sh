#!/usr/bin/env bash
# Fails when the sanitizer builds of the operator or the test server left any report during a
# test run, and shows the reports. They write ASan, LeakSanitizer and TSan reports into FOLDER (see
# testing/sanitizer/report_defaults.cpp); GCC's separate UBSan runtime ignores that and reports on
# standard error, so the test logs given after FOLDER (ctest's LastTest.log holds every test's
# output, the test server's standard error included) are searched for reports too. A test may pass
# although a process it started died of a report, so the run is judged by these as well.
set -euo pipefail
folder=${1:?usage: check-sanitizer-reports.sh FOLDER [LOG...]}
shift
markers='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|SUMMARY: [A-Za-z]*Sanitizer'
found=0
shopt -s nullglob
for report in "$folder"/*; do
    echo "===== sanitizer report $report"
    head -n 80 "$report"
    found=$((found + 1))
done
for log in "$@"; do
    [[ -f $log ]] || continue
    if grep -Eq "$markers" "$log"; then
        echo "===== sanitizer reports in $log"
        grep -En -A 12 "$markers" "$log" | head -n 120
        found=$((found + 1))
    fi
done
if ((found == 0)); then
    echo "sanitizers: no reports from the operator or the test server"
    exit 0
fi
echo "sanitizers: reports found (above)" >&2
exit 1

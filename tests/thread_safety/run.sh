#!/usr/bin/env bash
# run.sh: checks that clang's thread-safety analysis is live over the driver's locks: the
# accesses of violations.cpp compile clean under their locks, and each one without its lock
# is refused with the analysis's own diagnostic. Closes with "thread safety: N passed, N failed".
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cxx=${CXX:-clang++}
flags=(-std=c++20 -fsyntax-only -fno-exceptions -fno-rtti -Wthread-safety -Werror -I"$repo" -I"$repo/driver")
passed=0 failed=0
cases=(
	"0|"
	"1|reading variable 'cs_users' requires holding spinlock 'cs->users_lock'"
	"2|reading variable 'bio_list_head' requires holding spinlock 'iot->lock'"
	"3|calling function 'listed_sessions' requires holding semaphore 'session_list_lock'"
	"4|calling function 'stop_all_zsv_sessions' requires holding semaphore 'workLock'"
	"5|reading variable 'cache' requires holding spinlock 'map->lock'"
	"6|'workLock' is not held on every path through here"
)
for c in "${cases[@]}"; do
	n=${c%%|*} expected=${c#*|}
	out=$("$cxx" "${flags[@]}" -DVIOLATION="$n" "$repo/tests/thread_safety/violations.cpp" 2>&1)
	status=$?
	if [ -z "$expected" ] && [ $status -eq 0 ]; then
		passed=$((passed + 1))
	elif [ -n "$expected" ] && [ $status -ne 0 ] && grep -qF "$expected" <<<"$out"; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "case $n: expected ${expected:-a clean compile}, got (exit status $status):"
		echo "$out" | head -n 20
	fi
done
echo "thread safety: $passed passed, $failed failed"
[ $failed -eq 0 ]

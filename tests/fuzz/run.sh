#!/usr/bin/env bash
# run.sh [seconds]: configures the ioctl fuzzer's clang build (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer), builds it and fuzzes the control device's dispatcher for the
# given time (default 60), one worker per CPU. Installs clang and its runtime when missing.
# Exits non-zero on any finding (crash, sanitizer report, leak left in the sim, hang of over
# a minute); the input that caused it is left in build-fuzz/findings/.
#
# CI runs `bash tests/fuzz/run.sh 60`. A long run, e.g. eight hours, is the same command:
#   bash tests/fuzz/run.sh 28800
# The corpus in build-fuzz/corpus/ is kept between runs, so each run goes on from the last.
# Inputs of past findings, in tests/fuzz/regressions/, run first, each once.
set -euo pipefail

seconds=${1:-60}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$repo/build-fuzz"

wanted=(clang libclang-rt-dev cmake make)
missing=()
for package in "${wanted[@]}"; do
	dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "== installing ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update </dev/null
	apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi

CC=clang CXX=clang++ cmake -S "$repo/tests/fuzz" -B "$build" -G "Unix Makefiles" -DZSV_FUZZ=ON </dev/null
cmake --build "$build" -j"$(nproc)" </dev/null

echo "== inputs of past findings"
(cd "$build" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	./ioctl_fuzzer -timeout=60 "$repo"/tests/fuzz/regressions/* </dev/null) ||
	{ echo "ioctl fuzzer: FAILED on an input of a past finding"; exit 1; }

mkdir -p "$build/corpus"
rm -rf "$build/findings"
mkdir -p "$build/findings"
echo "== fuzzing the ioctl dispatcher for ${seconds} s"
status=0
(cd "$build" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	./ioctl_fuzzer -fork="$(nproc)" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
	-artifact_prefix="$build/findings/" "$build/corpus" </dev/null) || status=$?
findings=$(find "$build/findings" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
	echo "ioctl fuzzer: FAILED (exit status $status, $findings finding(s) in $build/findings)"
	exit 1
fi
echo "ioctl fuzzer: no finding in ${seconds} s"

#!/usr/bin/env bash
# run-all.sh: every test of zsvdriver, for a fresh Debian 12 machine, as root, without
# input: installs what the build needs, then runs the user-space tests in a normal build,
# builds the other build types with GCC and clang, checks the driver's locking with clang's
# thread-safety analysis and clang-tidy, runs the tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, the scenario tests under ThreadSanitizer, then builds the
# module for every supported kernel (vm/kernels.sh) and runs the guest tests in a QEMU guest
# (vm/test.sh) on each: all of them on the default kernel, those that reach the kernel's APIs
# on the others; finally it builds, installs and boots the Debian packages
# (vm/package-test.sh). Stops at the first failure; closes with "N passed, N failed" over all
# of them.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT
passed=0
failed=0
summary=()

finish() {
	echo
	echo "summary:"
	for line in "${summary[@]}"; do
		echo "  $line"
	done
	echo "$passed passed, $failed failed"
	exit "$1"
}

# Records a step's counts; a failed step ends the run.
record() { # name passed failed status
	passed=$((passed + $2))
	failed=$((failed + $3))
	summary+=("$1: $2 passed, $3 failed")
	if [ "$4" -ne 0 ] || [ "$3" -ne 0 ]; then
		summary+=("$1 FAILED (exit status $4)")
		finish 1
	fi
}

fail_step() { # name why
	summary+=("$1 FAILED: $2")
	failed=$((failed + 1))
	finish 1
}

install_packages() {
	local wanted=(cmake g++ clang clang-tidy make libgtest-dev libgmock-dev libasan8 libubsan1 libtsan2)
	local missing=()
	for package in "${wanted[@]}"; do
		dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
			missing+=("$package")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "== installing ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update </dev/null && apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
}

build() { # dir, extra cmake arguments...
	local dir=$1
	shift
	cmake -S "$repo" -B "$repo/$dir" -G "Unix Makefiles" "$@" </dev/null &&
		cmake --build "$repo/$dir" -j"$jobs" </dev/null
}

# Runs ctest in a build directory and records its counts; extra arguments go to ctest.
run_ctest() { # name dir [wrapper...] -- ctest arguments...
	local name=$1 dir=$2
	shift 2
	local wrapper=()
	while [ $# -gt 0 ] && [ "$1" != "--" ]; do
		wrapper+=("$1")
		shift
	done
	shift
	local log="$log_dir/$name.log"
	echo "== $name: ctest $*"
	(cd "$repo/$dir" && "${wrapper[@]}" ctest --output-on-failure -j"$jobs" "$@" </dev/null) 2>&1 | tee "$log"
	local status=${PIPESTATUS[0]}
	local counts
	counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
	if [ -z "$counts" ]; then
		fail_step "$name" "ctest ran no test"
	fi
	local failures=${counts% *} total=${counts#* }
	record "$name" $((total - failures)) "$failures" "$status"
}

# Runs a harness script that closes with "PREFIX: N passed, N failed" and records its counts.
run_harness() { # name script prefix
	local name=$1 script=$2 prefix=$3 log="$log_dir/$1.log" status counts
	echo "== $name"
	bash "$repo/$script" </dev/null 2>&1 | tee "$log"
	status=${PIPESTATUS[0]}
	counts=$(sed -n "s/^$prefix: \\([0-9]*\\) passed, \\([0-9]*\\) failed.*/\\1 \\2/p" "$log" | tail -n 1)
	if [ -z "$counts" ]; then
		fail_step "$name" "$script printed no count (exit status $status)"
	fi
	record "$name" "${counts% *}" "${counts#* }" "$status"
}

install_packages || fail_step "install" "apt-get could not install the build packages"

echo "== normal build"
build build || fail_step "normal build" "the build failed"
run_ctest "user-space tests" build --

# The other build types and compilers a packager may build with, warnings still errors (the
# normal build is GCC's RelWithDebInfo): building is the test.
for compiler in gcc clang; do
	for type in Debug Release RelWithDebInfo; do
		[ "$compiler $type" = "gcc RelWithDebInfo" ] && continue
		name="$compiler $type build"
		echo "== $name"
		cxx=$([ "$compiler" = gcc ] && echo g++ || echo clang++)
		build "build-$compiler-$type" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER="$compiler" \
			-DCMAKE_CXX_COMPILER="$cxx" || fail_step "$name" "the build failed"
		record "$name" 1 0 0
	done
done

# clang's thread-safety analysis over the driver and the sim, the only code that takes the
# driver's locks: every guarded field touched under its lock, every function that needs a
# lock called with it held. Only their two libraries are built.
echo "== clang thread-safety build"
cmake -S "$repo" -B "$repo/build-thread-safety" -G "Unix Makefiles" -DCMAKE_C_COMPILER=clang \
	-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Wthread-safety -DBUILD_TESTING=OFF \
	-DCMAKE_EXPORT_COMPILE_COMMANDS=ON </dev/null &&
	cmake --build "$repo/build-thread-safety" -j"$jobs" --target zsv_driver_code zsv_sim_code </dev/null ||
	fail_step "clang thread-safety build" "the analysis found an access without its lock, or the build failed"
record "clang thread-safety build" 1 0 0
run_harness "thread-safety analysis refuses unlocked accesses" tests/thread_safety/run.sh "thread safety"

# clang-tidy with the checks of .clang-tidy over the driver, the sim and the tools, one file
# per core, from the thread-safety build's compile commands.
echo "== clang-tidy"
if run-clang-tidy -quiet -p "$repo/build-thread-safety" -j"$jobs" "$repo/(driver|sim|tools)/" </dev/null \
	>"$log_dir/clang-tidy.log" 2>&1; then
	record "clang-tidy" 1 0 0
else
	grep -E -A3 'warning:|error:' "$log_dir/clang-tidy.log" | head -n 80
	fail_step "clang-tidy" "a finding in driver/, sim/ or tools/ (see above)"
fi

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
build build-asan -DZSV_SANITIZE=address,undefined || fail_step "sanitizer build" "the build failed"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	run_ctest "user-space tests under ASan+UBSan" build-asan --

if compgen -G "$repo/tests/*/scenario_*_test.cpp" >/dev/null; then
	echo "== ThreadSanitizer build"
	build build-tsan -DZSV_SANITIZE=thread || fail_step "thread sanitizer build" "the build failed"
	# ThreadSanitizer needs the fixed memory layout that address randomisation can break.
	TSAN_OPTIONS=halt_on_error=1 run_ctest "scenario tests under TSan" build-tsan setarch "$(uname -m)" -R -- -L scenario
else
	summary+=("scenario tests under TSan: skipped, there are none yet")
fi

bash "$repo/tests/fuzz/run.sh" 60 </dev/null && record "ioctl fuzzer (60 s)" 1 0 0 || fail_step "ioctl fuzzer" "a finding, or the fuzzer's build failed"

. "$repo/vm/kernels.sh"
echo "== the module for every supported kernel"
bash "$repo/vm/host.sh" </dev/null || fail_step "guest harness" "vm/host.sh could not install the host packages"
for kernel in $SUPPORTED_KERNELS; do
	if ZSV_KVER=$kernel bash "$repo/vm/chroot.sh" </dev/null && ZSV_KVER=$kernel bash "$repo/vm/module.sh" </dev/null; then
		record "module for $kernel" 1 0 0
	else
		fail_step "module for $kernel" "the guest tree or the build failed"
	fi
done
bash "$repo/vm/probe-matrix.sh" </dev/null && record "kernel probes decide between the supported kernels" 1 0 0 ||
	fail_step "kernel probes" "a probe of kernel/probes gives the same answer on every supported kernel"

default=$(default_kernel)
for kernel in $SUPPORTED_KERNELS; do
	if [ "$kernel" = "$default" ]; then tests="" what="all"; else tests=$KERNEL_API_TESTS what="kernel APIs"; fi
	ZSV_KVER=$kernel ZSV_GUEST_TESTS=$tests run_harness "guest tests on $kernel ($what)" vm/test.sh vm
done

run_harness "packages" vm/package-test.sh package

finish 0

#!/bin/sh
# callgrind.sh: instruction counts of the microbenchmarks, where time is too noisy. Runs
# each benchmark once under valgrind's callgrind with a fixed amount of work and prints,
# for the driver functions that benchmark exercises, the instructions per operation spent
# inside each of them (callees included: the user-space kernel's locks, allocators and
# disk as the driver calls them).
#
# usage: bench/micro/callgrind.sh BUILD_DIR [OPS]
#   BUILD_DIR  a CMake build directory in which the target micro_benchmarks was built
#   OPS        operations per benchmark (default 20000; the extent fills do one fill of
#              a million at least)
set -eu

if [ $# -lt 1 ]; then
	echo "usage: $0 BUILD_DIR [OPS]" >&2
	exit 2
fi
bindir="$1/bench/micro"
ops="${2:-20000}"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The driver functions whose inclusive cost each benchmark measures.
measured_functions() {
	case "$1" in
	bitmap_set_unset/*) echo "spbm_set_bit spbm_unset_bit" ;;
	bitmap_set/*) echo "spbm_set_bit" ;;
	bitmap_check/*) echo "spbm_check_bit" ;;
	bitmap_unset/*) echo "spbm_unset_bit" ;;
	bitmap_find_next/copied*) echo "spbm_find_next_clear" ;;
	bitmap_find_next/*) echo "spbm_find_next_set" ;;
	bitmap_read_mask/*) echo "spbm_read_mask" ;;
	bitmap_mask_set_unset/*) echo "spbm_try_set_mask spbm_unset_mask" ;;
	extent_add_million/*) echo "extent_add" ;;
	extent_search_million/*) echo "extent_search" ;;
	repeated_io/*) echo "zsvbench::BioBatch::run cow_request" ;;
	first_writes*) echo "zsvbench::BioBatch::run_blocks cow_request copy_block_endIO runIOThread run_interrupts" ;;
	sequential_reads/origin*) echo "sim::bdev_read cow_request" ;;
	sequential_reads/snapshot_copied*|sequential_reads/snapshot_scattered*) echo "sim::bdev_read virt_request runIOThread run_interrupts" ;;
	sequential_reads/*) echo "sim::bdev_read virt_request forward_endIO runIOThread" ;;
	tracked_writes/*) echo "record_change" ;;
	*) echo "" ;;
	esac
}

printf '%-56s %-26s %10s\n' benchmark function "Ir/op"
for program in bitmap_bench extent_bench interceptor_bench snapshot_read_bench change_tracking_bench; do
	ZSV_BENCH_OPS="$ops" "$bindir/$program" --benchmark_list_tests >"$work/list"
	while read -r name; do
		out="$work/callgrind.out"
		ZSV_BENCH_OPS="$ops" valgrind --tool=callgrind --fair-sched=yes --callgrind-out-file="$out" \
			"$bindir/$program" --benchmark_filter="^$name\$" --benchmark_format=json \
			>"$work/result.json" 2>"$work/valgrind.log" </dev/null || true
		done_ops=$(sed -n 's/^ *"ops": *\([^,]*\),*$/\1/p' "$work/result.json" | head -n 1)
		if [ -z "$done_ops" ]; then
			echo "$name: no result (see valgrind's log below)" >&2
			tail -n 20 "$work/valgrind.log" >&2
			continue
		fi
		callgrind_annotate --inclusive=yes --threshold=100 "$out" >"$work/annotated" 2>/dev/null
		for fn in $(measured_functions "$name"); do
			# C++ names end in their parameters, C names in a blank; an unnamed namespace
			# stands before the name
			ir=$(grep -F -e ":$fn(" -e ":$fn " -e "::$fn(" "$work/annotated" | head -n 1 | awk '{ gsub(",", "", $1); print $1 }')
			if [ -z "$ir" ]; then
				per_op="-"
			else
				per_op=$(awk -v ir="$ir" -v n="$done_ops" 'BEGIN { printf "%.0f", ir / n }')
			fi
			printf '%-56s %-26s %10s\n' "$name" "$fn" "$per_op"
		done
	done <"$work/list"
done

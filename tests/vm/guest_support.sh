# guest_support.sh: what the guest tests share, sourced by the guest's init before them (beside
# check and say): skipped checks, the kernel log, bounded gtest programs, and the steps many
# tests begin with: a freshly loaded driver, a partition table, an origin or a store file system,
# the change-tracking agent.

skip() { say "CHECK: skip $1 ($2)"; }
# log_has TEXT: the kernel log holds a line that is exactly TEXT (after its timestamp).
log_has() { dmesg | sed 's/^\[[^]]*\] //' | grep -qxF "$1"; }

# run_bounded SECONDS NAME COMMAND...: run COMMAND with its output in /tmp/NAME.out (copied to
# the console as it comes), and wait at most SECONDS for it: a program whose lent thread the
# driver never returns cannot be killed, so the tests go on without it and the check fails.
run_bounded() {
	local limit=$1 name=$2 pid waited=0; shift 2
	"$@" 2>&1 | tee "/tmp/$name.out" | sed "s/^/VM-OUT: /" >/dev/console &
	pid=$!
	while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt "$limit" ]; do
		sleep 1
		waited=$((waited + 1))
	done
	check "${name}_exited" sh -c "! kill -0 $pid 2>/dev/null"
}
# gtest_checks OUTPUT [PREFIX]: one check per case of a gtest program's output (PREFIX and the
# case's name), by gtest's own verdicts (OK, FAILED, SKIPPED); a failed case shows its output.
# Also fails when the program never reached its summary.
gtest_checks() {
	local out=$1 prefix=${2:-} line name
	while IFS= read -r line; do
		case $line in *" ms)") ;; *) continue ;; esac # verdict lines end with the case's time
		name=${line#*\] }
		name=${name% (*}
		case $line in
		"[       OK ] "*) check "$prefix$name" true ;;
		"[  FAILED  ] "*) check "$prefix$name" gtest_case_output "$out" "$name" ;;
		"[  SKIPPED ] "*) skip "$prefix$name" "the program says why" ;;
		esac
	done <"$out"
	check "$(basename "$out" .out)_ran" grep -qE '^\[  (PASSED|FAILED)  \]' "$out"
}
# the output of one failed case, from its RUN line to its verdict; always fails
gtest_case_output() {
	awk -v n="$2" '$0 == "[ RUN      ] " n {p=1} p {print} p && /^\[  FAILED  \]/ {exit}' "$1"
	return 1
}

# wait_until SECONDS COMMAND...: polls COMMAND (ten times a second) until it succeeds, for at
# most SECONDS; fails when it never did.
wait_until() {
	local polls=$(($1 * 10)); shift
	while ! "$@"; do
		[ "$polls" -gt 0 ] || return 1
		polls=$((polls - 1))
		sleep 0.1
	done
}

# reload_driver: the module unloaded when it is loaded, and loaded anew: the change-tracking
# state of a test before outlives its sessions until an unload.
reload_driver() {
	if [ -d /sys/module/zsvdriver ]; then rmmod zsvdriver || return 1; fi
	$LOAD_MODULE
}

# partition DISK LABEL SIZE...: a new partition table on DISK (LABEL: dos or gpt) with one Linux
# partition per SIZE (sfdisk's units; "rest" for the rest of the disk), the first at 1 MiB, and
# their device nodes there.
partition() {
	local disk=$1 label=$2 size line table start="start=2048, " n=0 p=""; shift 2
	table="label: $label"
	for size; do
		line="type=L"
		[ "$size" = rest ] || line="size=$size, $line"
		table="$table
$start$line"
		start=""
	done
	printf '%s\n' "$table" | sfdisk -q "$disk" || return 1
	case $disk in *[0-9]) p=p ;; esac # nvme0n1p1, vda1
	for size; do
		n=$((n + 1))
		[ -b "$disk$p$n" ] || { echo "no $disk$p$n after partitioning"; return 1; }
	done
}

# make_ext4 [MKE2FS OPTION...] DEVICE [SIZE]: mkfs.ext4 for an origin: 4 KiB blocks unless an
# option says otherwise, and inode tables and journal written at once, as the kernel's lazy
# initialisation would write them later, behind the checks' backs.
make_ext4() { mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$@"; }
# new_volume FSTYPE DEVICE DIR [MOUNT OPTIONS]: a fresh origin file system on DEVICE (ext4 by
# make_ext4, or XFS) mounted on DIR, noatime unless OPTIONS say otherwise (reads write nothing)
new_volume() {
	case $1 in
	ext4) make_ext4 "$2" ;;
	xfs) mkfs.xfs -q -f "$2" ;;
	*) echo "new_volume: no file system $1"; return 1 ;;
	esac && mount -t "$1" -o "${4:-noatime}" "$2" "$3"
}
# make_store DEVICE DIR: a fresh ext4 on DEVICE mounted on DIR, for backing files and images
make_store() { mkfs.ext4 -q -F "$1" && mount -t ext4 "$1" "$2"; }

# start_agent STATE LOG: the change-tracking agent with its state in STATE, its output added to
# LOG and its pid in STATE.pid (checks run in subshells), serving once its socket is there.
start_agent() {
	zsvctl agent --state "$1" >>"$2" 2>&1 &
	echo $! >"$1.pid"
	wait_until 10 test -S "$1/agent.sock"
}
# stop_agent STATE: the agent of start_agent ended, its socket gone (an agent whose starter is
# gone stays a zombie until init reaps it: the socket tells when it has finished).
stop_agent() {
	kill "$(cat "$1.pid")" || return 1
	wait_until 10 test ! -S "$1/agent.sock"
}
# kill_agent STATE: the agent of start_agent killed as a crash would end it, and once it no
# longer answers, its socket removed, so that start_agent waits for the next one's
kill_agent() {
	kill -KILL "$(cat "$1.pid")" || return 1
	wait_until 10 sh -c "! zsvctl agent --status --state '$1' >/dev/null 2>&1" && rm -f "$1/agent.sock"
}

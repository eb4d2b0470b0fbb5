# check.sh: the harness's unit of testing, shared by the guest's init and the host's package
# test. Source me, after defining check_report NAME ok|FAIL OUTPUT, which shows one check's
# verdict in the includer's own way (the guest on its console, the host on its terminal).
passed=0 failed=0
# check NAME COMMAND...: one check, passed when COMMAND succeeds; OUTPUT is all it printed.
check() {
	local name=$1 out; shift
	if out=$("$@" 2>&1); then
		passed=$((passed + 1)); check_report "$name" ok "$out"
	else
		failed=$((failed + 1)); check_report "$name" FAIL "$out"
	fi
}

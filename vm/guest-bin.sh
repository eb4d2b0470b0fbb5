#!/bin/bash
# guest-bin.sh: the project's static guest programs (zsvctl from tools/, the checks from
# tests/vm/), built on the host with CMake in $BUILD/host.
. "$(dirname "$0")/lib.sh"
H=$BUILD/host
cmake -S "$REPO" -B "$H" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DZSV_STATIC_TOOLS=ON -DZSV_SANITIZE= \
	</dev/null >"$BUILD/host-cmake.log" 2>&1 || { cat "$BUILD/host-cmake.log" >&2; exit 1; }
cmake --build "$H" -j"$(nproc)" --target $(for p in $GUEST_PROGRAMS; do basename "$p"; done) </dev/null >"$BUILD/host-build.log" 2>&1 ||
	{ grep -E -A5 'error|Error' "$BUILD/host-build.log" | head -n 60 >&2; echo "vm: guest programs failed to build" >&2; exit 1; }

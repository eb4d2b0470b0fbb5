#!/bin/sh
# driver-defines.sh: print "y" when the driver's sources define every named function (a line
# holding the name and "(" but no ";" is taken as the start of its definition).
# usage: driver-defines.sh DRIVER_DIR NAME...
dir=$1; shift
for name; do
	grep -qE "(^|[^A-Za-z0-9_])$name[[:space:]]*\([^;]*\$" "$dir"/*.cpp 2>/dev/null || exit 0
done
echo y

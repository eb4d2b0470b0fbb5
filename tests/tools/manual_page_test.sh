#!/bin/sh
# manual_page_test.sh ZSVCTL PAGE: the manual page has an entry for every command that
# "zsvctl --help" lists, and names there every option of that command's --help.
zsvctl=$1 page=$2 missing=0
for command in $("$zsvctl" --help | sed -n 's/^  \([a-z]*\)  .*/\1/p'); do
	# the command's entry: from its ".TP/.B COMMAND" to the next command's
	entry=$(awk -v c="$command" '
		prev == ".TP" && $1 == ".B" && $2 ~ /^[a-z]+$/ { inside = ($2 == c) }
		inside { print }
		{ prev = $0 }' "$page")
	if [ -z "$entry" ]; then
		echo "$page: no entry for '$command'"
		missing=1
		continue
	fi
	for option in $("$zsvctl" "$command" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p'); do
		[ "$option" = --help ] && continue
		roff=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
		printf '%s\n' "$entry" | grep -q -e "$roff" || {
			echo "$page: '$command' lacks $option"
			missing=1
		}
	done
done
exit $missing

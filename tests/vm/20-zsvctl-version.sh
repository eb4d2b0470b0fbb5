# 20-zsvctl-version.sh (guest test): zsvctl makes the missing control node (major 120, mode
# 0600) and reports the driver's version.
rm -f /dev/zsvdriver
check zsvctl_version sh -c 'zsvctl version | grep -qF "4.6.680 build 446"'
check control_node_made sh -c '[ -c /dev/zsvdriver ] && [ "$(stat -c "%t %T %a" /dev/zsvdriver)" = "78 0 600" ]'

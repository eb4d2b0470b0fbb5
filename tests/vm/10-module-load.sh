# 10-module-load.sh (guest test): loading zsvdriver.ko, its load message, taint and metadata.
check insmod insmod /zsv/zsvdriver.ko
check loaded_message log_has "zsv: INFO: zsv driver loaded: 4.6.680 446, NR_CPUS: 8192"
# an unsigned out-of-tree module: O (out of tree) and E (unsigned), nothing else
check module_taint_is_OE test "$(cat /sys/module/zsvdriver/taint)" = OE
check modinfo_version test "$(/usr/sbin/modinfo -F version /zsv/zsvdriver.ko)" = "4.6.680 build 446"
check modinfo_description test "$(/usr/sbin/modinfo -F description /zsv/zsvdriver.ko)" = "Linux Zesvane Driver"
check modinfo_license test "$(/usr/sbin/modinfo -F license /zsv/zsvdriver.ko)" = GPL
check control_device_registered grep -qE '^120 zsvdriver$' /proc/devices

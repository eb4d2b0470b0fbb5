# 90-module-unload.sh (guest test): removing the module shuts the driver down and says so.
check rmmod rmmod zsvdriver
check shutdown_message log_has "zsv: INFO: zsv driver has been shutdown."
check unloaded_message log_has "zsv: INFO: driver unloaded."
check control_device_released sh -c '! grep -qE "^120 zsvdriver$" /proc/devices'

# 30-control-ioctls.sh (guest test): the raw-ioctl checks of zsv_guest_checks with no session.
run_bounded 120 guest_checks zsv_guest_checks
gtest_checks /tmp/guest_checks.out

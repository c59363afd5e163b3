gw_system_test(system_poll_devices test_poll_devices.py LABELS threaded TIMEOUT 300)
gw_system_test(system_poll_faults test_poll_faults.py LABELS threaded TIMEOUT 300)
gw_system_test(system_poll_walk test_poll_walk.py LABELS threaded TIMEOUT 300)

gw_system_test(system_startup test_startup.py LABELS threaded TIMEOUT 300)

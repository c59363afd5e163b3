gw_system_test(system_road test_road.py LABELS threaded TIMEOUT 300)

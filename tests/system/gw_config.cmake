gw_system_test(system_gw_config test_gw_config.py LABELS threaded TIMEOUT 300)

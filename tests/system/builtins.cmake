gw_system_test(system_builtins test_builtins.py LABELS threaded TIMEOUT 600)

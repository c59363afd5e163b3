gw_system_test(system_writes test_writes.py LABELS threaded TIMEOUT 300)

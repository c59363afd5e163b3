gw_system_test(system_full_disk test_full_disk.py LABELS threaded TIMEOUT 300)

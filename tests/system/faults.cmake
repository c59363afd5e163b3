gw_system_test(system_full_disk test_full_disk.py LABELS threaded TIMEOUT 300)
gw_system_test(tolbrin_births test_tolbrin_births.py LABELS threaded TIMEOUT 300)

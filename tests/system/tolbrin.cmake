gw_system_test(tolbrin_system test_tolbrin.py LABELS threaded TIMEOUT 300)
gw_system_test(tolbrin_session test_tolbrin_session.py LABELS threaded TIMEOUT 300)

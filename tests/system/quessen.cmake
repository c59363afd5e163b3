gw_system_test(system_quessen test_quessen.py TIMEOUT 120)

gw_system_test(system_vpn test_vpn.py LABELS threaded TIMEOUT 300)

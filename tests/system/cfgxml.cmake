gw_system_test(system_cfgxml test_cfgxml.py TIMEOUT 300)
gw_system_test(system_cfgxml_poll test_cfgxml_poll.py LABELS threaded TIMEOUT 300)

gw_system_test(system_havrel test_havrel.py LABELS threaded TIMEOUT 400)

gw_system_test(system_commands test_commands.py LABELS threaded TIMEOUT 300)

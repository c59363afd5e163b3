# The README's scripts (module check of the install step, the demo's road
# and its failure path). Not inside a sandbox: the demo makes its own.
add_test(NAME scripts_checks
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
          -o console_output_style=classic ${CMAKE_SOURCE_DIR}/tests/scripts/test_scripts.py)
set_tests_properties(scripts_checks PROPERTIES ENVIRONMENT "${GW_TEST_ENV}"
  LABELS "system" TIMEOUT 600)
gw_system_test(system_bench_cli test_bench_cli.py TIMEOUT 120)

#!/bin/sh
# snmpd pass script: one integer and a three-row walk under .1.3.6.1.4.1.99999
base=.1.3.6.1.4.1.99999
case "$1 $2" in
"-g $base.1.0") echo "$base.1.0"; echo integer; echo 77 ;;
"-g $base.2.1") echo "$base.2.1"; echo string; echo alpha ;;
"-g $base.2.2") echo "$base.2.2"; echo string; echo beta ;;
"-g $base.2.3") echo "$base.2.3"; echo string; echo gamma ;;
"-n $base"|"-n $base.1") echo "$base.1.0"; echo integer; echo 77 ;;
"-n $base.1.0"|"-n $base.2") echo "$base.2.1"; echo string; echo alpha ;;
"-n $base.2.1") echo "$base.2.2"; echo string; echo beta ;;
"-n $base.2.2") echo "$base.2.3"; echo string; echo gamma ;;
esac
exit 0

# Sourced by the test wrappers: stretched <seconds> prints a bound written for an idle eight-core
# machine stretched by KD_TEST_TIME_SCALE (which CTest gives every test, tests/support/time_scale.cmake),
# rounded up; unchanged without a usable scale.
stretched() {
  awk -v limit="$1" -v scale="${KD_TEST_TIME_SCALE:-1}" \
    'BEGIN { if (!(scale + 0 > 0)) scale = 1; value = limit * scale; whole = int(value); print (whole < value ? whole + 1 : whole) }'
}

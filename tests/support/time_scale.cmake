# Read by CTest once every test is registered (cmake/test_timeouts): the time limits of the tests,
# written for an idle eight-core machine like the bounds of the waits inside them, stretched by the
# rule of time_scale.hpp — KD_TEST_TIME_SCALE when set, else eight divided by the cores CTest may
# run on (never below 1). The tests get the scale in KD_TEST_TIME_SCALE, so a limit and the waits
# under it stretch alike.

# The scale in thousandths (integer arithmetic only), rounded up, and as the tests are given it.
set(kd_time_scale_milli 0)
if("$ENV{KD_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
  set(kd_whole ${CMAKE_MATCH_1})
  set(kd_fraction "${CMAKE_MATCH_3}000")
  string(SUBSTRING "${kd_fraction}" 0 3 kd_thousandths)
  string(SUBSTRING "${kd_fraction}" 3 -1 kd_rest)
  math(EXPR kd_time_scale_milli "${kd_whole} * 1000 + 1${kd_thousandths} - 1000")
  if(kd_rest MATCHES "[1-9]")
    math(EXPR kd_time_scale_milli "${kd_time_scale_milli} + 1")
  endif()
  set(kd_time_scale "$ENV{KD_TEST_TIME_SCALE}")
endif()
if(kd_time_scale_milli LESS_EQUAL 0)
  # nproc counts the cores this process may run on (its affinity), as sched_getaffinity does.
  execute_process(COMMAND nproc OUTPUT_VARIABLE kd_cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kd_failed)
  if(kd_failed OR NOT kd_cores MATCHES "^[1-9][0-9]*$")
    set(kd_cores 8)
  endif()
  math(EXPR kd_time_scale_milli "(8000 + ${kd_cores} - 1) / ${kd_cores}")
  if(kd_time_scale_milli LESS 1000)
    set(kd_time_scale_milli 1000)
  endif()
  math(EXPR kd_whole "${kd_time_scale_milli} / 1000")
  math(EXPR kd_thousandths "${kd_time_scale_milli} % 1000 + 1000")
  string(SUBSTRING "${kd_thousandths}" 1 3 kd_thousandths)
  set(kd_time_scale "${kd_whole}.${kd_thousandths}")
endif()

# kd_scale_timeout(<seconds> <tests...>): the tests' limit of <seconds> on an idle eight-core
# machine, on this one. No tests (a test program not built yet) is nothing to do.
function(kd_scale_timeout seconds)
  if(ARGN)
    math(EXPR limit "(${seconds} * ${kd_time_scale_milli} + 999) / 1000")
    set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit} ENVIRONMENT_MODIFICATION "KD_TEST_TIME_SCALE=set:${kd_time_scale}")
  endif()
endfunction()

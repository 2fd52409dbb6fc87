cmake_minimum_required(VERSION 3.25)
# Keys that keep the update key rule and keys that break it, each through the check as the build
# runs it (a configure stops with a message naming the setting) and through the rule alone.
include(${RULE})

# A minisign public-key file as the tool writes it, in base64: 152 characters.
set(key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEyMzQ1Njc4OUFCQ0RFRgpSV1FCSTBWbmlhdkR2N2pnYVc4R3J1M29Ma0g5TnJLWnNOcG5jbkt3d1hlVzBnVGNyZXdhTE1pbgo=")
string(SUBSTRING "${key}" 0 151 short)
string(REPLACE "dW50" "eDUw" not_a_key_file "${key}")
# "RWQ..." alone: the key line without its comment line.
set(key_line "RWQBI0VniavDv7jgaW8Gru3oLkH9NrKZsNpncnKwwXeW0gTcrewaLMin")

set(cases
  "empty|"
  "a minisign public-key file|${key}"
  "one character short|${short}|BREAKS"
  "the key line alone|${key_line}|BREAKS"
  "two lines|${key}\n|BREAKS"
  "a space inside|dW50 ${key}|BREAKS"
  "another text of 152 characters|${not_a_key_file}|BREAKS")

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(LENGTH fields count)
  set(value "")
  if(count GREATER 1)
    list(GET fields 1 value)
  endif()
  set(breaks FALSE)
  if(count GREATER 2)
    set(breaks TRUE)
  endif()

  kd_update_key_problem("${value}" problem)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DKEY=${value}" -P ${RULE}
                  RESULT_VARIABLE status ERROR_VARIABLE message OUTPUT_QUIET)
  if(breaks)
    if(problem STREQUAL "" OR status EQUAL 0 OR NOT message MATCHES "KD_UPDATE_PUBLIC_KEY is not a usable update signing key")
      string(APPEND failures "\n  ${name}: accepted (problem \"${problem}\", status ${status})")
    endif()
  elseif(NOT problem STREQUAL "" OR NOT status EQUAL 0)
    string(APPEND failures "\n  ${name}: refused (${problem}) ${message}")
  endif()
endforeach()

string(LENGTH "${key}" length)
if(NOT length EQUAL 152)
  string(APPEND failures "\n  the sample key has ${length} characters")
endif()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "update key rule:${failures}")
endif()

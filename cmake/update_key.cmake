# The rule for the update signing key of the build (KD_UPDATE_PUBLIC_KEY): empty, or one line of
# 152 base64 characters that encode minisign's two-line public-key file
#   untrusted comment: minisign public key <16 hexadecimal digits of the key id>
#   <56 base64 characters: "Ed", the 8-byte key id and the 32-byte Ed25519 key>
# (113 bytes with their line ends, so 152 characters in base64). `out` is set to the reason a key
# breaks the rule, or to "" when it keeps it.
function(kd_update_key_problem key out)
  set(problem "")
  if(NOT key STREQUAL "")
    string(LENGTH "${key}" length)
    if(NOT key MATCHES "^[A-Za-z0-9+/]+=?=?$")
      set(problem "it holds characters other than base64 (A-Z, a-z, 0-9, +, / and = at the end), or more than one line")
    elseif(NOT length EQUAL 152)
      set(problem "it has ${length} characters instead of 152")
    elseif(NOT key MATCHES "^dW50cnVzdGVkIGNvbW1lbnQ6")
      # The base64 of "untrusted comment:", the first line of a minisign public-key file.
      set(problem "it does not encode a minisign public-key file (whose text begins with \"untrusted comment:\")")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Stops the configuration with a clear message when `key` breaks the rule.
function(kd_check_update_key key)
  kd_update_key_problem("${key}" problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR
      "KD_UPDATE_PUBLIC_KEY is not a usable update signing key: ${problem}. Give the base64 of the "
      "whole minisign public-key file on one line (for example -DKD_UPDATE_PUBLIC_KEY=$(base64 -w0 "
      "minisign.pub)), or leave it empty for a build that never installs updates.")
  endif()
endfunction()

# Run as a script (cmake -DKEY=... -P update_key.cmake): the check alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kd_check_update_key("${KEY}")
endif()

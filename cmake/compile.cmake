# How the build compiles and links: ccache when it is installed, the fastest linker at hand, how
# much debug information a Debug build carries, and unity builds.

# ccache, when installed and no launcher was given. Precompiled headers are cacheable only with
# the sloppiness below.
option(KD_CCACHE "Compile through ccache when it is installed" ON)
if(KD_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(KD_CCACHE_PROGRAM ccache)
  if(KD_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${KD_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()

# The linker: mold, else lld, when the compiler can use them (scripts/setup installs mold).
set(KD_LINKER "" CACHE STRING "Linker for -fuse-ld= (mold, lld, gold, bfd); empty picks mold or lld when installed")
if(KD_LINKER)
  set(kd_linker ${KD_LINKER})
else()
  include(CheckLinkerFlag)
  set(kd_linker "")
  foreach(candidate mold lld)
    check_linker_flag(CXX -fuse-ld=${candidate} KD_LINKER_${candidate}_WORKS)
    if(KD_LINKER_${candidate}_WORKS)
      set(kd_linker ${candidate})
      break()
    endif()
  endforeach()
endif()
if(kd_linker)
  add_link_options(-fuse-ld=${kd_linker})
endif()

# Debug information of a Debug build: full (-g), lines (-g1: line tables for backtraces and
# stepping, no variables; the CI build) or none.
set(KD_DEBUG_INFO full CACHE STRING "Debug information in Debug builds: full, lines or none")
set_property(CACHE KD_DEBUG_INFO PROPERTY STRINGS full lines none)
if(KD_DEBUG_INFO STREQUAL "lines")
  set(CMAKE_CXX_FLAGS_DEBUG -g1)
  set(CMAKE_C_FLAGS_DEBUG -g1)
elseif(KD_DEBUG_INFO STREQUAL "none")
  set(CMAKE_CXX_FLAGS_DEBUG -g0)
  set(CMAKE_C_FLAGS_DEBUG -g0)
elseif(NOT KD_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "KD_DEBUG_INFO is full, lines or none, not '${KD_DEBUG_INFO}'")
endif()

# Unity builds: each target's files compiled in batches, one translation unit per batch, so the
# third-party headers (GoogleTest, nlohmann/json, the standard library) are read once per batch
# instead of once per file; most test files cost more to read than to compile. Files of a batch
# share one scope: names at file scope (anonymous namespaces included) must differ across a
# target's files.
option(KD_UNITY_BUILD "Compile each target's files in batches" OFF)
set(KD_UNITY_BATCH 16 CACHE STRING "Files per batch of a unity build")
if(KD_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KD_UNITY_BATCH})
endif()

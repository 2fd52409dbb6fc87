# Each library sees only the headers of what it declares. A library's headers are linked into
# build/include/<target>/<folder>/ and that directory is the library's public include path, so
# "<folder>/<file>.hpp" resolves for the library itself and for whatever links it, and for nothing
# else. There is no include path onto src/ as a whole.

# kd_expose_headers(<target> <folder> [<relative name>])
# Makes the headers directly in <folder> (absolute) includable as "<relative name>/<file>" by
# <target> and by what links it. The relative name defaults to <folder> relative to src/.
function(kd_expose_headers target folder)
  if(ARGC GREATER 2)
    set(rel ${ARGV2})
  else()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${folder})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.hpp ${folder}/*.h)
  file(REMOVE_RECURSE ${root}/${rel})
  file(MAKE_DIRECTORY ${root}/${rel})
  foreach(header IN LISTS headers)
    get_filename_component(file_name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${rel}/${file_name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# The kd_* libraries named in DEPS and PUBLIC_DEPS of every module, checked once all folders are
# read (a module may name one whose folder comes later).
set_property(GLOBAL PROPERTY KD_NAMED_MODULES "")
function(kd_check_named_modules)
  get_property(named GLOBAL PROPERTY KD_NAMED_MODULES)
  foreach(entry IN LISTS named)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 user)
    list(GET parts 1 dep)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${user} names the library ${dep}, which no folder builds")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kd_check_named_modules)

# kd_module(<name> [DEPS <targets...>] [PUBLIC_DEPS <targets...>])
# Builds every .cpp in the calling folder into the static library kd_<name>. Its headers are
# included as "<folder>/<file>.hpp" relative to src/; a library's own .cpp files and the users of
# kd_<name> see them, and a library sees the headers of the libraries it names and of what those
# name publicly.
function(kd_module name)
  cmake_parse_arguments(M "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(kd_${name} STATIC ${sources})
  kd_expose_headers(kd_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(kd_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  kd_note_named_modules(kd_${name} ${M_PUBLIC_DEPS} ${M_DEPS})
endfunction()

# Records the kd_* names among <names...> for the check at the end of the configure.
function(kd_note_named_modules user)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^kd_")
      set_property(GLOBAL APPEND PROPERTY KD_NAMED_MODULES "${user}|${dep}")
    endif()
  endforeach()
endfunction()

# GUI tests each run on an X display of their own (tests/support/with_display.sh starts an Xvfb
# for the test and ends it after), so they run side by side, with or without a display around.
set(KD_WITH_DISPLAY sh ${CMAKE_SOURCE_DIR}/tests/support/with_display.sh)

# kd_gui_test_display(<target>): the GoogleTest cases of <target>, registered after this call, each
# run on a display of their own.
function(kd_gui_test_display target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${KD_WITH_DISPLAY}")
endfunction()

# kd_test(<name> [DEPS <targets...>] [LABELS <labels...>] [SOURCES <files...>])
# Builds every .cpp in the calling folder (or SOURCES) into the test program <name>
# and registers each GoogleTest case with CTest. The default label is "unit"; "gui" tests run on a
# display of their own.
function(kd_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;LABELS;SOURCES" ${ARGN})
  if(T_SOURCES)
    set(sources ${T_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  kd_note_named_modules(${name} ${T_DEPS})
  if("gui" IN_LIST T_LABELS)
    kd_gui_test_display(${name})
  endif()
  # Table cases are named by their index: a case's value can hold addresses that differ run to run.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
  kd_test_timeout(${T_TIMEOUT} TEST_LIST ${name}_TESTS)
endfunction()

# kd_test_timeout(<seconds> <tests...>) or kd_test_timeout(<seconds> TEST_LIST <variable>)
# The CTest time limit of the tests (or of the GoogleTest cases that gtest_discover_tests lists in
# <variable>), written for an idle eight-core machine like the bounds of the waits inside them.
# CTest stretches it on the machine it runs on by the same rule (tests/support/time_scale.cmake).
function(kd_test_timeout seconds)
  cmake_parse_arguments(T "" "TEST_LIST" "" ${ARGN})
  if(T_TEST_LIST)
    # Expanded by CTest: the cases are discovered after the build.
    set(names "\${${T_TEST_LIST}}")
  else()
    set_tests_properties(${T_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${seconds})
    set(names)
    foreach(name IN LISTS T_UNPARSED_ARGUMENTS)
      list(APPEND names "[==[${name}]==]")
    endforeach()
  endif()
  list(JOIN names " " names)
  set_property(GLOBAL APPEND PROPERTY KD_TEST_TIMEOUTS "kd_scale_timeout(${seconds} ${names})")
endfunction()

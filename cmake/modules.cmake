# kd_module(<name> [DEPS <targets...>] [PUBLIC_DEPS <targets...>])
# Builds every .cpp in the calling folder into the static library kd_<name>.
# Headers are included as "<folder>/<file>.hpp" relative to src/.
function(kd_module name)
  cmake_parse_arguments(M "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(kd_${name} STATIC ${sources})
  target_include_directories(kd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kd_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
endfunction()

# kd_test(<name> [DEPS <targets...>] [LABELS <labels...>] [SOURCES <files...>])
# Builds every .cpp in the calling folder (or SOURCES) into the test program <name>
# and registers each GoogleTest case with CTest. The default label is "unit".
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
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

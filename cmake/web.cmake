# Builds web/ with Vite and embeds web/dist into the program as a file table
# (cmake/include/kd_embedded_web.hpp declares the accessor).
set(KD_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(KD_WEB_DIST ${KD_WEB_DIR}/dist)
set(KD_WEB_STAMP ${CMAKE_BINARY_DIR}/web/dist.stamp)
set(KD_WEB_GEN_S ${CMAKE_BINARY_DIR}/web/embedded_web_data.S)
set(KD_WEB_GEN_CPP ${CMAKE_BINARY_DIR}/web/embedded_web_table.cpp)

if(KD_BUILD_WEB)
  find_program(KD_NPM npm REQUIRED)
  file(GLOB_RECURSE kd_web_inputs CONFIGURE_DEPENDS
    ${KD_WEB_DIR}/src/*
    ${KD_WEB_DIR}/contract/*
    ${KD_WEB_DIR}/public/*
    ${KD_WEB_DIR}/index.html
    ${KD_WEB_DIR}/package.json
    ${KD_WEB_DIR}/package-lock.json
    ${KD_WEB_DIR}/vite.config.ts
    ${KD_WEB_DIR}/tsconfig*.json)
  list(FILTER kd_web_inputs EXCLUDE REGEX "\\.test\\.(ts|tsx)$")
  add_custom_command(
    OUTPUT ${KD_WEB_STAMP}
    COMMAND ${KD_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${KD_WEB_STAMP}
    WORKING_DIRECTORY ${KD_WEB_DIR}
    DEPENDS ${kd_web_inputs}
    COMMENT "Building the web interface"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${KD_WEB_STAMP}
    COMMAND ${CMAKE_COMMAND} -E touch ${KD_WEB_STAMP}
    COMMENT "Using the web interface already in web/dist"
    VERBATIM)
endif()

add_custom_command(
  OUTPUT ${KD_WEB_GEN_S} ${KD_WEB_GEN_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIST=${KD_WEB_DIST} -DOUT_S=${KD_WEB_GEN_S} -DOUT_CPP=${KD_WEB_GEN_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${KD_WEB_STAMP} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the web interface"
  VERBATIM)

add_library(kd_embedded_web STATIC ${KD_WEB_GEN_S} ${KD_WEB_GEN_CPP} ${CMAKE_SOURCE_DIR}/cmake/embedded_web.cpp)
target_include_directories(kd_embedded_web PUBLIC ${CMAKE_SOURCE_DIR}/cmake/include)

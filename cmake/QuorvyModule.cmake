# quorvy_module(<name> SOURCES ... [DEPS ...])
# One static library per module, named after it; include paths are rooted at src/
# so headers are included as "<module>/<file>.hpp".
function(quorvy_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_SOURCES)
    message(STATUS "module ${name}: no sources yet, skipped")
    return()
  endif()
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  target_precompile_headers(${name} REUSE_FROM quorvy_pch)
endfunction()

# Stretches every test's time limit on a loaded machine (the under-load script sets it).
set(QUORVY_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time limit")

# quorvy_test(<name> LABEL unit|peer|gui SOURCES ... [DEPS ...] [TIMEOUT s])
function(quorvy_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${QUORVY_TEST_TIMEOUT_SCALE}")
  add_executable(${name} ${T_SOURCES})
  # spdlog too: the precompiled header brings its inline code into every test.
  target_link_libraries(${name} PRIVATE ${T_DEPS} spdlog::spdlog GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM quorvy_test_pch)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(QUORVY_SANITIZE)
    # The symbol table of the program's C++ names was a quarter of every test
    # program on disk; the sanitizers' stack traces and the debugger take the
    # function names from the line tables, which stay.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_STRIP} --strip-all --keep-section=.debug_* $<TARGET_FILE:${name}> VERBATIM)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUORVY_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUORVY_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

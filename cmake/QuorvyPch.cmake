# Precompiled headers for the heavy, stable headers every target includes.
# One host for the module libraries (position-independent code) and one for
# the test programs (position-independent executables, with GoogleTest); every
# module and test reuses its host's header instead of compiling its own.
set(quorvy_pch_headers
  <expected> <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <nlohmann/json.hpp> <spdlog/spdlog.h>)

file(WRITE ${CMAKE_BINARY_DIR}/pch/pch_host.cpp "// Compiles the shared precompiled header.\n")
file(WRITE ${CMAKE_BINARY_DIR}/pch/pch_test_host.cpp "int main() { return 0; }\n")

add_library(quorvy_pch STATIC ${CMAKE_BINARY_DIR}/pch/pch_host.cpp)
target_link_libraries(quorvy_pch PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog)
target_precompile_headers(quorvy_pch PRIVATE ${quorvy_pch_headers})

if(QUORVY_TESTS)
  add_executable(quorvy_test_pch ${CMAKE_BINARY_DIR}/pch/pch_test_host.cpp)
  target_link_libraries(quorvy_test_pch PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog GTest::gtest GTest::gmock)
  target_precompile_headers(quorvy_test_pch PRIVATE ${quorvy_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
endif()

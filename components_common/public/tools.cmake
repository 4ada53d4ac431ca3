# Functions for the suite's other tools: small helpers, SQLite lookups, the size monitor,
# and the perf.data recordings with their ".debug" cache.
find_package(PkgConfig REQUIRED)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)

target_sources(travek_support PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tools.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tools_perf.cpp)
target_link_libraries(travek_support
  PUBLIC travek_kill
  PRIVATE travek_security PkgConfig::INIH)

# The perf script and archiver stand-ins and the kill script come from the installed stage.
travek_test(NAME support_tools_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools_test.cpp
            LIBS travek_support travek_spawn LibArchive::LibArchive)

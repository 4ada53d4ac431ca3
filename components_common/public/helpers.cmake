# Task helpers of the support library: the one-line JSON writer, the SQLite helper, the
# task-status and data-file functions, the pipeline runner and the input checks.
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

target_sources(travek_support PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/json_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/process_check.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/public_function.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/shell_cmd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sqlite_db.cpp)
target_link_libraries(travek_support
  PUBLIC SQLite::SQLite3 nlohmann_json::nlohmann_json travek_posix
  PRIVATE travek_spawn travek_args travek_utf8)

travek_test(NAME support_json_line_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_line_test.cpp
            LIBS travek_support)
travek_test(NAME support_sqlite_db_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sqlite_db_test.cpp
            LIBS travek_support)
travek_test(NAME support_shell_cmd_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_cmd_test.cpp
            LIBS travek_support)
travek_test(NAME support_public_function_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/public_function_test.cpp
            LIBS travek_support travek_args travek_spawn)

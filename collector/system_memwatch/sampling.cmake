# Environment checks and collector choice, the sampler run and the sampling driver.
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
target_sources(travek_memwatch_collector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/env_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/error_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/memwatch_sampling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sampler_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/task_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/usage_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/usage_sampling.cpp)
target_link_libraries(travek_memwatch_collector
  PUBLIC travek_output travek_install_paths travek_posix travek_support travek_leakwatch_layout
         nlohmann_json::nlohmann_json
  PRIVATE travek_memwatch_analyzer travek_cli travek_kill travek_spawn travek_terminal
          travek_utf8 ZLIB::ZLIB Threads::Threads)

travek_test(NAME memwatch_env_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/env_check_test.cpp
            LIBS travek_memwatch_collector ZLIB::ZLIB)
travek_test(NAME memwatch_sampler_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sampler_process_test.cpp
            LIBS travek_memwatch_collector)
# The launch command is checked against the sampler's own split of its -c text, so these
# tests come with the whole sampler.
if(TARGET travek_leakwatch_tool)
  travek_test(NAME memwatch_usage_params_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usage_params_test.cpp
              LIBS travek_memwatch_collector travek_leakwatch_tool)
endif()

# The driver end to end: a task program run from a test tree beside the scenario collector
# (platform/bpf_memleak) and the kill-script stand-in of the stage.
add_executable(memwatch_probe ${CMAKE_CURRENT_LIST_DIR}/tests/memwatch_probe.cpp)
target_link_libraries(memwatch_probe PRIVATE travek_memwatch_collector travek_cli)
find_package(SQLite3 REQUIRED)
# The scenario collector is built with platform/ (later than this folder).
if(NOT TRAVEK_COMPONENTS OR "platform" IN_LIST TRAVEK_COMPONENTS OR "platform/bpf_memleak" IN_LIST TRAVEK_COMPONENTS)
  travek_test(NAME memwatch_driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/driver_test.cpp
                                              ${PROJECT_SOURCE_DIR}/analyzer/system_memwatch/tests/report_fixture.cpp
              LIBS travek_memwatch_collector travek_leakwatch_report travek_spawn SQLite::SQLite3 TIMEOUT 120 THREADED)
  # The collector's reports as leakwatch's printer writes them.
  target_include_directories(memwatch_driver_test PRIVATE ${PROJECT_SOURCE_DIR}/analyzer/system_memwatch/tests)
  target_compile_definitions(memwatch_driver_test PRIVATE MEMWATCH_PROBE="$<TARGET_FILE:memwatch_probe>"
                             MEMLEAK_SCENARIO="$<TARGET_FILE:travek_bpf_memleak_scenario>")
  add_dependencies(memwatch_driver_test memwatch_probe travek_bpf_memleak_scenario)
endif()

# One collection on real eBPF with the installed libbpf_memleak stand-in and leakwatch.
if(TARGET leak_fixture)
  travek_test(NAME memwatch_real_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/real_run_test.cpp
              LIBS travek_memwatch_collector travek_spawn SQLite::SQLite3 TIMEOUT 300)
  target_compile_definitions(memwatch_real_run_test PRIVATE MEMWATCH_PROBE="$<TARGET_FILE:memwatch_probe>"
                             LEAK_FIXTURE="$<TARGET_FILE:leak_fixture>")
  add_dependencies(memwatch_real_run_test memwatch_probe leak_fixture)
endif()

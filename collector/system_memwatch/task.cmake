# The task memalloc: its parser and its tasker, which allocwatch's task table registers.
add_library(travek_memwatch_task STATIC ${CMAKE_CURRENT_LIST_DIR}/src/memalloc_task.cpp
            ${CMAKE_CURRENT_LIST_DIR}/src/debugfs_guard.cpp)
target_include_directories(travek_memwatch_task PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(travek_memwatch_task
  PUBLIC travek_cli nlohmann_json::nlohmann_json
  PRIVATE travek_memwatch_collector travek_memwatch_report travek_support travek_posix travek_spawn)

# A program that leaks at a steady pace, built like a user's program with frame pointers.
add_executable(steady_leak ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/steady_leak.c)
travek_traced_fixture(steady_leak -Wall -Wextra -Werror)

travek_test(NAME memwatch_memalloc_task_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/memalloc_task_test.cpp
            LIBS travek_memwatch_task travek_cli nlohmann_json::nlohmann_json)
target_include_directories(memwatch_memalloc_task_test PRIVATE ${PROJECT_SOURCE_DIR}/doctor/include)

# The road from the installed tree on real eBPF in a fake machine. Serial: the runs share
# the stage's tool directory (process_id.txt) and each compiles the sampler's program.
find_package(LibArchive REQUIRED)
travek_test(NAME memwatch_road_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/road_test.cpp
            LIBS travek_memwatch_collector travek_spawn SQLite::SQLite3 LibArchive::LibArchive
                 nlohmann_json::nlohmann_json
            TIMEOUT 300 SERIAL)
target_include_directories(memwatch_road_test PRIVATE ${PROJECT_SOURCE_DIR}/doctor/include
                           ${PROJECT_SOURCE_DIR}/analyzer/system_memwatch/tests ${CMAKE_CURRENT_LIST_DIR}/tests)
target_compile_definitions(memwatch_road_test PRIVATE STEADY_LEAK="$<TARGET_FILE:steady_leak>")
add_dependencies(memwatch_road_test steady_leak)

# How a task ends (signals, a full disk, a long output path, no root): allocwatch of the
# stage in a test tree beside the scenario collector, in a fake machine.
if(TARGET leak_fixture AND (NOT TRAVEK_COMPONENTS OR "platform" IN_LIST TRAVEK_COMPONENTS OR
                            "platform/bpf_memleak" IN_LIST TRAVEK_COMPONENTS))
  travek_test(NAME memwatch_task_end_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/task_end_test.cpp
              LIBS travek_support travek_posix SQLite::SQLite3 LibArchive::LibArchive nlohmann_json::nlohmann_json
              TIMEOUT 180)
  target_include_directories(memwatch_task_end_test PRIVATE ${PROJECT_SOURCE_DIR}/analyzer/system_memwatch/tests
                             ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_compile_definitions(memwatch_task_end_test PRIVATE STEADY_LEAK="$<TARGET_FILE:steady_leak>"
                             LEAK_FIXTURE="$<TARGET_FILE:leak_fixture>"
                             MEMLEAK_SCENARIO="$<TARGET_FILE:travek_bpf_memleak_scenario>")
  add_dependencies(memwatch_task_end_test steady_leak leak_fixture travek_bpf_memleak_scenario)
endif()

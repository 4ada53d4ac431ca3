# Tests of the collector object, progress reporter and logger set-up (included from
# collector.cmake). The end-to-end tests need the plug-ins and the stand-ins in the stage.
travek_test(NAME collector_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/collector_unit_test.cpp
  LIBS travek_collector THREADED)

# A plug-in-like library with the logger set-up, and a host program that loads it, for the
# tests with several host processes at once.
file(READ ${TRAVEK_LOG_PLUGIN_EXPORTS} probe_exports)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/logger_probe.exports
     "${probe_exports}\nProbeSetUp\nProbeHandlerId\nProbeLog\nProbeTearDown\n")
add_library(logger_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/logger_probe.cpp)
target_link_libraries(logger_probe PRIVATE travek_collector)
travek_export_list(logger_probe ${CMAKE_CURRENT_BINARY_DIR}/logger_probe.exports)
add_executable(logger_probe_host ${CMAKE_CURRENT_LIST_DIR}/logger_probe_host.cpp)
target_link_libraries(logger_probe_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
target_compile_definitions(collector_unit_test PRIVATE
  LOGGER_PROBE_LIB="$<TARGET_FILE:logger_probe>" LOGGER_PROBE_HOST="$<TARGET_FILE:logger_probe_host>")
add_dependencies(collector_unit_test logger_probe logger_probe_host)

set(collector_e2e_parts binary_entrance/system_storwatch binary_entrance/system_netwatch
    binary_entrance/system_memwatch platform/backend_host platform/collector_standin)
set(collector_e2e_ok TRUE)
if(TRAVEK_COMPONENTS)
  foreach(part IN LISTS collector_e2e_parts)
    string(REGEX REPLACE "/.*" "" top ${part})
    if(NOT part IN_LIST TRAVEK_COMPONENTS AND NOT (top STREQUAL "platform" AND "platform" IN_LIST TRAVEK_COMPONENTS))
      set(collector_e2e_ok FALSE)
    endif()
  endforeach()
endif()
if(collector_e2e_ok)
  travek_test(NAME collector_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/collector_e2e_test.cpp
    LIBS nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
    TIMEOUT 120 THREADED)
  target_include_directories(collector_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)
  # The host side sees the collector object only through its interface: the type information
  # lives hidden inside each plug-in, so the sanitizer's dynamic-type check cannot apply.
  target_compile_options(collector_e2e_test PRIVATE $<$<BOOL:${TRAVEK_SANITIZE}>:-fno-sanitize=vptr>)
  # Input and output shapes: no thread interplay beyond the one above, and big lines that
  # ThreadSanitizer makes slow, so outside the threaded run.
  travek_test(NAME collector_shapes_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/collector_shapes_test.cpp
    LIBS nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
    TIMEOUT 180)
  target_include_directories(collector_shapes_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)
  target_compile_options(collector_shapes_test PRIVATE $<$<BOOL:${TRAVEK_SANITIZE}>:-fno-sanitize=vptr>)
endif()

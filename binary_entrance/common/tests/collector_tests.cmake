# Tests of the collector object, progress reporter and logger set-up (included from
# collector.cmake). The end-to-end tests need the plug-ins and the stand-ins in the stage.
travek_test(NAME collector_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/collector_unit_test.cpp
  LIBS travek_collector THREADED)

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
  target_compile_definitions(collector_e2e_test PRIVATE PLUGIN_COMMON_EXPORTS="${TRAVEK_PLUGIN_COMMON_EXPORTS}")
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

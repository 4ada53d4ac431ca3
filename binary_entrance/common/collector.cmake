# Collector object, progress reporter and logger set-up of the collector plug-ins, and the
# rule that builds one plug-in from them (used by binary_entrance/system_*).
find_package(nlohmann_json REQUIRED)

add_library(travek_collector STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/coll_parent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base_coll_parent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sys_progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logger_wrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/password_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json_wipe.cpp)
target_include_directories(travek_collector PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(travek_collector PUBLIC travek_plugin_common travek_log travek_bounds
                      nlohmann_json::nlohmann_json Threads::Threads PRIVATE travek_posix)

set(TRAVEK_COLLECTOR_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "collector plug-in sources")

# travek_collector_plugin(<target> CLASS <class> SCRIPT <script> TAG <tag> SOURCE <log source>)
# One collector plug-in: the shared variant source compiled for the variant, every part of
# the plug-in library carried whole (its exports are part of the plug-in's interface), the
# export list of the bounds-checked functions, the plug-in library and the collector.
function(travek_collector_plugin target)
  cmake_parse_arguments(P "" "CLASS;SCRIPT;TAG;SOURCE" "" ${ARGN})
  add_library(${target} SHARED
    ${TRAVEK_COLLECTOR_DIR}/src/plugin_variant.cpp
    $<TARGET_OBJECTS:travek_bounds_mem>
    $<TARGET_OBJECTS:travek_bounds_str>
    $<TARGET_OBJECTS:travek_bounds_fmt>)
  target_compile_definitions(${target} PRIVATE
    TRAVEK_VARIANT_CLASS=${P_CLASS}
    TRAVEK_VARIANT_SCRIPT="${P_SCRIPT}"
    TRAVEK_VARIANT_TAG="${P_TAG}"
    TRAVEK_VARIANT_SOURCE="${P_SOURCE}")
  target_link_libraries(${target} PRIVATE
    -Wl,--whole-archive travek_collector travek_plugin_common travek_log -Wl,--no-whole-archive
    travek_collector)

  # One export list: bounds names, the plug-in library's names (when its list exists) and ours.
  set(lists ${TRAVEK_BOUNDS_PLUGIN_EXPORTS})
  if(DEFINED TRAVEK_PLUGIN_COMMON_EXPORTS AND EXISTS "${TRAVEK_PLUGIN_COMMON_EXPORTS}")
    list(APPEND lists ${TRAVEK_PLUGIN_COMMON_EXPORTS})
  endif()
  list(APPEND lists ${TRAVEK_COLLECTOR_DIR}/collector.exports)
  travek_export_list(${target} ${lists})
  travek_install_product(${target} DESTINATION ${TRAVEK_PLUGIN_DIR})
endfunction()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/collector_tests.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/collector_tests.cmake)
endif()

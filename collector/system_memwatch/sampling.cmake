# Environment checks and collector choice, the sampler run and the sampling driver.
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
target_sources(travek_memwatch_collector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/env_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sampler_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/usage_params.cpp)
target_link_libraries(travek_memwatch_collector
  PUBLIC travek_output travek_install_paths travek_posix nlohmann_json::nlohmann_json
  PRIVATE travek_spawn travek_utf8 ZLIB::ZLIB)

travek_test(NAME memwatch_env_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/env_check_test.cpp
            LIBS travek_memwatch_collector ZLIB::ZLIB)
# The launch command is checked against the sampler's own split of its -c text.
travek_test(NAME memwatch_usage_params_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usage_params_test.cpp
            LIBS travek_memwatch_collector travek_leakwatch_tool)

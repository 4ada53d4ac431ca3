# Environment checks and collector choice, the sampler run and the sampling driver.
find_package(ZLIB REQUIRED)
target_sources(travek_memwatch_collector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/env_check.cpp)
target_link_libraries(travek_memwatch_collector PUBLIC travek_output travek_install_paths PRIVATE ZLIB::ZLIB)

travek_test(NAME memwatch_env_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/env_check_test.cpp
            LIBS travek_memwatch_collector ZLIB::ZLIB)

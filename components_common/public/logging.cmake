# Install root and paths, the run logger over libscrivo and the rotating file logger.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(LibArchive REQUIRED)

target_sources(travek_support PRIVATE
  src/file_logger.cpp
  src/logger.cpp
  src/logger_facade.cpp
  src/path_util.cpp
  src/posix_util.cpp
  src/run_logger.cpp)
target_link_libraries(travek_support
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE travek_posix travek_ini LibArchive::LibArchive ${CMAKE_DL_LIBS})

# A libscrivo that records its calls, for the run logger's tests.
add_library(support_fake_scrivo MODULE tests/fake_scrivo.cpp)

travek_test(NAME support_path_util_test SOURCES tests/path_util_test.cpp LIBS travek_support)
travek_test(NAME support_logger_test SOURCES tests/logger_test.cpp LIBS travek_support)
# The logger tests fork while threads log: they belong to the ThreadSanitizer run too.
travek_test(NAME support_run_logger_test SOURCES tests/run_logger_test.cpp LIBS travek_support travek_posix THREADED)
target_compile_definitions(support_run_logger_test PRIVATE FAKE_SCRIVO="$<TARGET_FILE:support_fake_scrivo>")
add_dependencies(support_run_logger_test support_fake_scrivo)
travek_test(NAME support_file_logger_test SOURCES tests/file_logger_test.cpp LIBS travek_support travek_posix THREADED)

# g++ 12 warns falsely inside <regex> when the sanitizers instrument it.
if(TRAVEK_SANITIZE)
  set_source_files_properties(src/path_util.cpp tests/run_logger_test.cpp tests/file_logger_test.cpp
                              PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()

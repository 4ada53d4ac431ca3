# Install root and paths, the run logger over libscrivo and the rotating file logger.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(LibArchive REQUIRED)

target_sources(travek_support PRIVATE
  src/file_logger.cpp
  src/logger.cpp
  src/path_util.cpp
  src/posix_util.cpp
  src/run_logger.cpp)
target_link_libraries(travek_support
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE LibArchive::LibArchive ${CMAKE_DL_LIBS})

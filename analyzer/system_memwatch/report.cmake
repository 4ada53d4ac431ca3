# The result archive (written and read with libarchive) and the task memalloc-report.
find_package(LibArchive REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# The paths of a result, which libdoctor reads report.ini by and memalloc-report unpacks by.
# It takes only names from the collection half and the support library (the task files,
# the log backups), so it links nothing of them and libdoctor carries nothing more.
add_library(travek_memwatch_layout STATIC ${CMAKE_CURRENT_LIST_DIR}/src/result_layout.cpp)
target_include_directories(travek_memwatch_layout PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE $<TARGET_PROPERTY:travek_memwatch_collector,INTERFACE_INCLUDE_DIRECTORIES>
          $<TARGET_PROPERTY:travek_support,INTERFACE_INCLUDE_DIRECTORIES>
          $<TARGET_PROPERTY:travek_posix,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(travek_memwatch_layout PUBLIC travek_unpack)

add_library(travek_memwatch_report STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/result_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cli_export_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/memalloc_report_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/report_text.cpp)
target_include_directories(travek_memwatch_report PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(travek_memwatch_report
  PUBLIC travek_cli travek_memwatch_layout travek_leakwatch_layout nlohmann_json::nlohmann_json
  PRIVATE travek_security travek_unpack travek_posix travek_utf8 travek_output travek_install_paths travek_terminal
          LibArchive::LibArchive)

# The archive on real files, and the installed allocwatch's memalloc-report on real and
# hostile archives (written by the safe checker's test writer).
travek_test(NAME memwatch_result_archive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/result_archive_test.cpp
            LIBS travek_memwatch_report LibArchive::LibArchive nlohmann_json::nlohmann_json)
target_include_directories(memwatch_result_archive_test PRIVATE ${PROJECT_SOURCE_DIR}/travek_security/tests)

# The report text's decoder against nlohmann's parser.
travek_test(NAME memwatch_report_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/report_text_test.cpp
            LIBS travek_memwatch_report nlohmann_json::nlohmann_json)

# travek report of the installed tree on archives crafted from a real result of the road.
travek_test(NAME memwatch_crafted_result_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/crafted_result_test.cpp
            LIBS travek_spawn LibArchive::LibArchive nlohmann_json::nlohmann_json)
target_include_directories(memwatch_crafted_result_test PRIVATE ${PROJECT_SOURCE_DIR}/travek_security/tests)
target_compile_definitions(memwatch_crafted_result_test PRIVATE
                           REAL_RESULT="${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/real_result.tar")

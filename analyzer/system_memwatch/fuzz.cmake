# Fuzz harness of the leak report parser (scripts/fuzz).
travek_fuzz(NAME leak_report_fuzz
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/leak_report_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/report_fixture.cpp
            LIBS travek_memwatch_analyzer travek_leakwatch_report travek_testing
            CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/leak_report)
# Fuzz harness of the report text's decoder and the terminal escaping of what it decodes.
travek_fuzz(NAME report_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/report_text_fuzz.cpp
            LIBS travek_memwatch_report travek_terminal travek_testing nlohmann_json::nlohmann_json
            CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/report_text)

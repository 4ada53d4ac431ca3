# Fuzz harness of the leak report parser (scripts/fuzz).
travek_fuzz(NAME leak_report_fuzz
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/leak_report_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/report_fixture.cpp
            LIBS travek_memwatch_analyzer travek_leakwatch_report travek_testing
            CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/leak_report)

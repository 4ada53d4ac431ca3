# Fuzz harness of the report writer's symbol texts (built with TRAVEK_FUZZ, see scripts/fuzz).
travek_fuzz(NAME leakwatch_report_fuzz SOURCES tests/report_fuzz.cpp LIBS travek_leakwatch_report travek_utf8
            CORPUS tests/fuzz/leakwatch_report)

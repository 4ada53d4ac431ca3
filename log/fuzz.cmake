# Fuzz harness of the log configuration (built with TRAVEK_FUZZ, see scripts/fuzz).
travek_fuzz(NAME log_cfg_fuzz SOURCES tests/log_cfg_fuzz.cpp
            LIBS travek_log travek_utf8 travek_testing nlohmann_json::nlohmann_json CORPUS tests/fuzz/log_cfg)

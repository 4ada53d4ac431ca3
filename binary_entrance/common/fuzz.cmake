# Fuzz harnesses of the collector plug-in library (built with TRAVEK_FUZZ, see scripts/fuzz).
travek_fuzz(NAME message_buffer_fuzz SOURCES tests/message_buffer_fuzz.cpp
            LIBS travek_plugin_common nlohmann_json::nlohmann_json CORPUS tests/fuzz/message_buffer)
travek_fuzz(NAME collector_params_fuzz SOURCES tests/collector_params_fuzz.cpp
            LIBS travek_collector travek_utf8 travek_testing CORPUS tests/fuzz/collector_params)

# Fuzz harness of libquicktask's mount reading and masking (built with TRAVEK_FUZZ, see scripts/fuzz).
travek_fuzz(NAME quicktask_mount_fuzz SOURCES tests/quicktask_mount_fuzz.cpp
            LIBS travek_quicktask travek_utf8 nlohmann_json::nlohmann_json CORPUS tests/fuzz/quicktask_mount)

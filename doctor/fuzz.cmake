# Fuzz harness of libdoctor's ini reader (built with TRAVEK_FUZZ, see scripts/fuzz).
travek_fuzz(NAME doctor_ini_fuzz SOURCES tests/doctor_ini_fuzz.cpp LIBS travek_doctor travek_testing
            CORPUS tests/fuzz/doctor_ini)

# Fuzz harness of the safe archive checker (scripts/fuzz).
travek_fuzz(NAME safe_archive_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/safe_archive_fuzz.cpp
            LIBS travek_security travek_testing LibArchive::LibArchive
            CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/safe_archive)
# Fuzz harness of the unpack routine, unpacking into a real scratch directory.
travek_fuzz(NAME safe_unpack_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/safe_unpack_fuzz.cpp
            LIBS travek_unpack travek_testing LibArchive::LibArchive
            CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/safe_unpack)

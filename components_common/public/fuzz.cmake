# Fuzz harnesses of the support library's readers of files others write (scripts/fuzz).
travek_fuzz(NAME install_ini_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/install_ini_fuzz.cpp
            LIBS travek_support travek_testing CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/install_ini)
travek_fuzz(NAME task_status_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/task_status_fuzz.cpp
            LIBS travek_support travek_testing CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/task_status)

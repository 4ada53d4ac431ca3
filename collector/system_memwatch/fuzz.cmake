# Fuzz harness of the readers of the task files other processes write (scripts/fuzz).
travek_fuzz(NAME memwatch_task_files_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/task_files_fuzz.cpp
            LIBS travek_memwatch_collector travek_testing CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/task_files)

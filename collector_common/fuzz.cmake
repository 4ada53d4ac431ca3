# Fuzz harness of the argument parser and checkers over allocwatch's option tables (built
# with TRAVEK_FUZZ, see scripts/fuzz). The memalloc and memalloc-report tables come with
# their task libraries, which need the support library; where the compiler cannot build
# that, or those folders are left out of the build, the harness has the inner task's tables
# only. The task folders come after this one, so their presence is asked of the folder list,
# not of their targets.
if(TRAVEK_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_INCLUDES ${PROJECT_SOURCE_DIR}/components_common/public/include)
  set(CMAKE_REQUIRED_FLAGS -std=c++20)
  check_cxx_source_compiles("#include \"support/logger.h\"\nint main() { return 0; }" TRAVEK_FUZZ_SUPPORT_BUILDS)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_FLAGS)
endif()
if(TRAVEK_FUZZ_SUPPORT_BUILDS AND "collector/system_memwatch" IN_LIST TRAVEK_BUILT_FOLDERS
   AND "analyzer/system_memwatch" IN_LIST TRAVEK_BUILT_FOLDERS)
  travek_fuzz(NAME args_fuzz SOURCES tests/args_fuzz.cpp src/task_table.cpp
              LIBS travek_cli travek_memwatch_task travek_memwatch_report CORPUS tests/fuzz/args)
  if(TARGET args_fuzz)
    target_compile_definitions(args_fuzz PRIVATE ARGS_FUZZ_MEMWATCH_TABLES)
  endif()
else()
  if(TRAVEK_FUZZ)
    message(STATUS "args_fuzz: the memalloc tables are left out (no memory-task folders, or no support library with this compiler)")
  endif()
  travek_fuzz(NAME args_fuzz SOURCES tests/args_fuzz.cpp LIBS travek_cli CORPUS tests/fuzz/args)
endif()

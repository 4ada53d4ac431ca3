# Fuzz harness of the argument parser and checkers over allocwatch's option tables (built
# with TRAVEK_FUZZ, see scripts/fuzz). The memalloc and memalloc-report tables come with
# their task libraries, which need the support library; where clang cannot build that (its
# logger needs std::source_location), the harness has the inner task's tables only.
if(TRAVEK_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_INCLUDES ${PROJECT_SOURCE_DIR}/components_common/public/include)
  set(CMAKE_REQUIRED_FLAGS -std=c++20)
  check_cxx_source_compiles("#include \"support/logger.h\"\nint main() { return 0; }" TRAVEK_FUZZ_SUPPORT_BUILDS)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_FLAGS)
endif()
if(TRAVEK_FUZZ_SUPPORT_BUILDS AND TARGET travek_memwatch_task AND TARGET travek_memwatch_report)
  travek_fuzz(NAME args_fuzz SOURCES tests/args_fuzz.cpp src/task_table.cpp
              LIBS travek_cli travek_memwatch_task travek_memwatch_report CORPUS tests/fuzz/args)
  if(TARGET args_fuzz)
    target_compile_definitions(args_fuzz PRIVATE ARGS_FUZZ_MEMWATCH_TABLES)
  endif()
else()
  if(TRAVEK_FUZZ)
    message(STATUS "args_fuzz: the memalloc tables are left out, the support library does not build with this compiler")
  endif()
  travek_fuzz(NAME args_fuzz SOURCES tests/args_fuzz.cpp LIBS travek_cli CORPUS tests/fuzz/args)
endif()

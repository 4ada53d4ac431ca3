# Shared build rules: warnings, sanitizers, install layout, export lists and tests.

# Warnings as errors on every target of the tree (all of it is the system's own code or its
# stand-ins and tests): travek_apply_warnings, called once at the end of the top-level
# CMakeLists, gives them to each target. Designated initializers leave the other members at
# their defaults on purpose.
set(TRAVEK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
    -Wshadow -Wimplicit-fallthrough -Wformat=2
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
# GCC 12 at -O3 reports std::string concatenation as overlapping copies (a known false
# -Wrestrict, fixed in GCC 13); it would break Release builds only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TRAVEK_WARNINGS -Wno-restrict)
endif()

if(TRAVEK_SANITIZE AND TRAVEK_TSAN)
  message(FATAL_ERROR "TRAVEK_SANITIZE and TRAVEK_TSAN exclude each other")
endif()
if(TRAVEK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TRAVEK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Fuzz harnesses: clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer. The
# whole tree is instrumented for coverage, so a harness reaches into the libraries it links.
if(TRAVEK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TRAVEK_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  if(TRAVEK_SANITIZE OR TRAVEK_TSAN)
    message(FATAL_ERROR "TRAVEK_FUZZ brings its own sanitizers")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(travek_fuzzers)
endif()
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Install layout, relative to CMAKE_INSTALL_PREFIX; the suite lives in <prefix>/Travek.
set(TRAVEK_ROOT_DIR        Travek)
set(TRAVEK_COMPONENTS_DIR  ${TRAVEK_ROOT_DIR}/travekplugins/sys_diagnosis/components)
# allocwatch, leakwatch, libbpf_memleak, libnomica.so, libevtrix.so and the helper scripts:
# each finds the others beside its own executable.
set(TRAVEK_TOOL_DIR        ${TRAVEK_COMPONENTS_DIR}/tool)
set(TRAVEK_CONFIG_DIR      ${TRAVEK_COMPONENTS_DIR}/config)
set(TRAVEK_SCRIPT_DIR      ${TRAVEK_COMPONENTS_DIR}/python_script)
# The collector plug-ins and libquicktask, loaded by the backend and the RPC host.
set(TRAVEK_PLUGIN_DIR      ${TRAVEK_COMPONENTS_DIR}/lib)
# The suite's command line: libdoctor.so with bin/memalloc and bin/memalloc_report beside it.
set(TRAVEK_CLI_DIR         ${TRAVEK_ROOT_DIR}/travek)
set(TRAVEK_PYTHON_BIN_DIR  ${TRAVEK_ROOT_DIR}/tools/python_venv/bin)
set(TRAVEK_SCRIVO_LIB_DIR  ${TRAVEK_ROOT_DIR}/tools/log/lib)
set(TRAVEK_LOG_DIR         ${TRAVEK_ROOT_DIR}/logs/components_log)
set(TRAVEK_CONF_DIR        ${TRAVEK_ROOT_DIR}/conf)
# Stand-ins for the suite's hosts that tests and the demo drive.
set(TRAVEK_PLATFORM_BIN_DIR ${TRAVEK_ROOT_DIR}/platform/bin)

# Two install components. The default one is the product alone, for a tree where the suite
# already lives: `cmake --install <build> --prefix <dir>` fills <dir>/Travek with it. The
# stand-ins of platform/ would overwrite the suite's own programs and the maker's libraries
# there, so they form a component of their own that a plain install leaves out;
# `--component standins` adds them, for the tests' stage, the demo and the benchmarks.
set(TRAVEK_STANDIN_COMPONENT standins)

# travek_install_product(<target>... DESTINATION <dir>)
# The install rule of a deliverable, in the default component. Every deliverable installs
# through this, so that the target travek_installable knows what an install needs built.
function(travek_install_product)
  cmake_parse_arguments(P "" "DESTINATION" "" ${ARGN})
  if(NOT P_DESTINATION OR NOT P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "travek_install_product: needs targets and a DESTINATION")
  endif()
  install(TARGETS ${P_UNPARSED_ARGUMENTS} DESTINATION ${P_DESTINATION})
  set_property(GLOBAL APPEND PROPERTY TRAVEK_INSTALLED_TARGETS ${P_UNPARSED_ARGUMENTS})
endfunction()

# travek_install_standin(<TARGETS|PROGRAMS|FILES|DIRECTORY> <item>... DESTINATION <dir>)
# The install rule of a stand-in: lays it where the suite or the maker has the real one,
# in the stand-ins component only. Every stand-in installs through this.
function(travek_install_standin kind)
  if(NOT kind MATCHES "^(TARGETS|PROGRAMS|FILES|DIRECTORY)$")
    message(FATAL_ERROR "travek_install_standin: unknown kind '${kind}'")
  endif()
  cmake_parse_arguments(S "" "DESTINATION" "" ${ARGN})
  if(NOT S_DESTINATION OR NOT S_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "travek_install_standin: needs items and a DESTINATION")
  endif()
  install(${kind} ${S_UNPARSED_ARGUMENTS} DESTINATION ${S_DESTINATION}
          COMPONENT ${TRAVEK_STANDIN_COMPONENT} EXCLUDE_FROM_ALL)
  if(kind STREQUAL "TARGETS")
    set_property(GLOBAL APPEND PROPERTY TRAVEK_INSTALLED_TARGETS ${S_UNPARSED_ARGUMENTS})
  endif()
endfunction()

# The target travek_installable: every target that an install of both components needs, and
# nothing else (no test, no benchmark), for the demo. Called once after every folder is added.
function(travek_add_installable_target)
  get_property(targets GLOBAL PROPERTY TRAVEK_INSTALLED_TARGETS)
  add_custom_target(travek_installable)
  if(targets)
    add_dependencies(travek_installable ${targets})
  endif()
endfunction()

# The project's warnings for one target, placed before the target's own options so that a
# target may still turn one off. travek_apply_warnings calls it for every target; calling it
# again does nothing.
function(travek_strict target)
  get_target_property(done ${target} TRAVEK_WARNINGS_APPLIED)
  if(done)
    return()
  endif()
  target_compile_options(${target} BEFORE PRIVATE ${TRAVEK_WARNINGS})
  set_target_properties(${target} PROPERTIES TRAVEK_WARNINGS_APPLIED TRUE)
endfunction()

function(travek_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    travek_collect_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives the project's warnings to every compiled target of the build.
function(travek_apply_warnings)
  travek_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      travek_strict(${target})
    endif()
  endforeach()
endfunction()

# travek_export_list(<target> <list file>...) or
# travek_export_list(<target> [LISTS <list file>...] [NAMES <name>...])
# A shared library that exports exactly the symbols of the list files (one name per line,
# '#' comments allowed) and the NAMES given, and binds its own symbols locally. This is
# the one way to combine lists: a deliverable names all of its lists here. The combined
# names, one a line, are written to <binary dir>/<target>.names for the export checks.
function(travek_export_list target)
  cmake_parse_arguments(E "" "" "LISTS;NAMES" ${ARGN})
  set(list_files ${E_UNPARSED_ARGUMENTS} ${E_LISTS})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  set(lines ${E_NAMES})
  foreach(list_file IN LISTS list_files)
    file(STRINGS ${list_file} file_lines)
    list(APPEND lines ${file_lines})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_file})
    # The version script is generated at configure time: an edited list must re-run it.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  endforeach()
  set(names "")
  set(plain "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(APPEND names "    ${line};\n")
    string(APPEND plain "${line}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.names CONTENT "${plain}" @ONLY)
  # ld rejects an empty "global:" block, so a library that exports nothing gets none.
  if(names STREQUAL "")
    set(body "{\n  local: *;\n};\n")
  else()
    set(body "{\n  global:\n${names}  local: *;\n};\n")
  endif()
  file(GENERATE OUTPUT ${script} CONTENT "${body}")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,-Bsymbolic -Wl,--no-undefined)
endfunction()

# travek_test(NAME name SOURCES ... [LIBS ...] [TIMEOUT s] [SERIAL] [THREADED])
# One GoogleTest executable; each test case becomes a CTest test. THREADED labels it
# "threaded": the ThreadSanitizer run (TRAVEK_TSAN, ctest -L threaded) runs exactly those,
# so a TSan build leaves every other test executable out of "all" and registers no test
# for it.
function(travek_test)
  cmake_parse_arguments(T "SERIAL;THREADED" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(left_out "")
  if(TRAVEK_TSAN AND NOT T_THREADED)
    set(left_out EXCLUDE_FROM_ALL)
  endif()
  add_executable(${T_NAME} ${left_out} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} travek_testing GTest::gtest GTest::gtest_main Threads::Threads)
  if(left_out)
    return()
  endif()
  # gtest_discover_tests flattens list properties, so the environment carries one entry.
  set(props TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED travek_stage
      ENVIRONMENT "TRAVEK_STAGE=${CMAKE_BINARY_DIR}/stage")
  if(TRAVEK_SANITIZE)
    # GCC 12's AddressSanitizer guesses the bounds of a dlopen'ed library's thread-local
    # block from the word before it; when the block lands 16 bytes into a page it reads a
    # garbage range and the exit-time leak check crashes. Dynamic thread-local blocks stay
    # reachable through the thread's own static block, so the leak check loses nothing.
    list(APPEND props ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::intercept_tls_get_addr=0")
  endif()
  if(TRAVEK_TSAN)
    # Lock-order inversions (potential deadlocks) fail a test like data races do, also in
    # the helper processes a test starts.
    list(APPEND props ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::detect_deadlocks=1:second_deadlock_stack=1")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_THREADED)
    list(APPEND props LABELS threaded)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt. Entries
# "<folder>/<name>" in TRAVEK_COMPONENTS narrow that to the named sub-folders.
function(travek_add_subfolders)
  get_filename_component(top ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(selected ${TRAVEK_COMPONENTS})
  list(FILTER selected INCLUDE REGEX "^${top}/")
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS entries)
    get_filename_component(name ${dir} NAME)
    if(selected AND NOT "${top}/${name}" IN_LIST selected)
      continue()
    endif()
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# travek_fuzz(NAME <name> SOURCES <file>... [LIBS <lib>...] [CORPUS <dir>])
# A libFuzzer harness, built only with TRAVEK_FUZZ (target travek_fuzzers builds them all).
# CORPUS is its seed folder in the source tree. Every harness is listed, one
# "name<TAB>executable<TAB>corpus" line each, in <build>/fuzzers.list for scripts/fuzz.
function(travek_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES)
    message(FATAL_ERROR "travek_fuzz: needs a NAME and SOURCES")
  endif()
  if(NOT TRAVEK_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} EXCLUDE_FROM_ALL ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(travek_fuzzers ${F_NAME})
  set(corpus "")
  if(F_CORPUS)
    get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "travek_fuzz: ${F_NAME}: no corpus folder ${corpus}")
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY TRAVEK_FUZZ_LINES "${F_NAME}\t$<TARGET_FILE:${F_NAME}>\t${corpus}\n")
endfunction()

# Writes <build>/fuzzers.list; called once after every folder is added.
function(travek_write_fuzz_list)
  if(NOT TRAVEK_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY TRAVEK_FUZZ_LINES)
  string(JOIN "" content ${lines})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.list CONTENT "${content}")
endfunction()

# travek_traced_fixture(<target> [<compile option>...])
# A fixture program for the sampler to trace: built plain, at -O0 with frame pointers, and
# without the sanitizers' runtime, whose own allocator would keep its allocations away from
# libc's malloc, where the probes are.
function(travek_traced_fixture target)
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS -g -O0 -fno-omit-frame-pointer ${ARGN})
  set_property(TARGET ${target} PROPERTY LINK_OPTIONS "")
endfunction()

# travek_split_debug(<shared library target>)
# Moves the library's debug information into <library file>.debug beside it, which the
# library's .gnu_debuglink then names, as distributions ship theirs (with a build id).
function(travek_split_debug target)
  set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS -Wl,--build-id)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

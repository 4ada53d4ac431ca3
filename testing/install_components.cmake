# Installs a build's default component and its stand-ins component into two fresh prefixes
# and fails unless the default one holds exactly the PRODUCT files and no stand-in file.
#   cmake -DBUILD=<build> -DWORK=<scratch dir> -DSTANDINS=<component> "-DPRODUCT=<path;...>"
#         -P install_components.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD WORK STANDINS PRODUCT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_components: -D${var}=... is missing")
  endif()
endforeach()

# Installs into <WORK>/<name> and sets <name> to the sorted list of files it holds.
function(install_and_list name)
  set(prefix ${WORK}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${rc}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  list(SORT files)
  set(${name} ${files} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
install_and_list(product)
install_and_list(standins --component ${STANDINS})
file(REMOVE_RECURSE ${WORK})

set(failures "")
foreach(path IN LISTS product)
  if(path IN_LIST standins)
    string(APPEND failures "\n  stand-in in the default install: ${path}")
  elseif(NOT path IN_LIST PRODUCT)
    string(APPEND failures "\n  not part of the product: ${path}")
  endif()
endforeach()
foreach(path IN LISTS PRODUCT)
  if(NOT path IN_LIST product)
    string(APPEND failures "\n  missing from the default install: ${path}")
  endif()
endforeach()
if(NOT standins)
  string(APPEND failures "\n  the ${STANDINS} component installs nothing")
endif()
if(failures)
  message(FATAL_ERROR "default install:${failures}")
endif()

# One library per part folder of src/. A library sees only its own folders and the libraries it
# links: instead of the whole of src/, each exports an include root of its own in the build tree
# that holds a link to its folders alone, so an include of a part above it (or of a testing/
# folder) does not compile. The include checks below hold that in ctest.

# korvane_part(<target> STATIC|INTERFACE FOLDERS <folder under src/>... [SOURCES <file>...]
#              [LINKS <library>...])
function(korvane_part target kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FOLDERS;SOURCES;LINKS")
  if(kind STREQUAL "INTERFACE")
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  else()
    add_library(${target} ${kind} ${arg_SOURCES})
    set(scope PUBLIC)
  endif()
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
  foreach(folder ${arg_FOLDERS})
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/src/${folder}")
      message(FATAL_ERROR "${target}: no folder src/${folder}")
    endif()
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(REMOVE "${root}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${folder}" "${root}/${folder}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "${root}")
  if(arg_LINKS)
    target_link_libraries(${target} ${scope} ${arg_LINKS})
  endif()
endfunction()

# korvane_include_check(<library> SEES <header> MISSES <header>...)
# A ctest test per library: a file compiled with the library's include paths finds a header of
# its own folders (so the paths are right) and does not find the headers of the parts above it.
# Each header named must exist under src/, so a renamed file cannot make the check pass.
function(korvane_include_check lib)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SEES" "MISSES")
  foreach(header ${arg_SEES} ${arg_MISSES})
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/${header}")
      message(FATAL_ERROR "korvane_include_check(${lib}): no src/${header}")
    endif()
  endforeach()
  string(REPLACE ";" "," misses "${arg_MISSES}")
  add_test(NAME include_check.${lib}
    COMMAND ${CMAKE_COMMAND}
      -DCXX=${CMAKE_CXX_COMPILER}
      "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>,|>"
      "-DDEFINES=$<JOIN:$<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>,|>"
      -DSEES=${arg_SEES} -DMISSES=${misses}
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/include_check/${lib}
      -P ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake)
endfunction()

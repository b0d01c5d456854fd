# Run by the thread_safety_check test: compiles CASES with clang's thread-safety analysis as
# errors, once per KORVANE_CASE the file names. Case 0 must compile; every other case must fail,
# and fail on a thread-safety diagnostic rather than on anything else.
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety "-I${INCLUDE}")
file(STRINGS "${CASES}" marks REGEX "KORVANE_CASE == [0-9]+")
set(numbers "")
foreach(mark ${marks})
  string(REGEX MATCH "KORVANE_CASE == ([0-9]+)" _ "${mark}")
  list(APPEND numbers ${CMAKE_MATCH_1})
endforeach()
if(NOT numbers)
  message(FATAL_ERROR "${CASES} names no case")
endif()

execute_process(COMMAND ${CXX} ${flags} -DKORVANE_CASE=0 "${CASES}"
                RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the right uses should compile:\n${log}")
endif()
foreach(n ${numbers})
  execute_process(COMMAND ${CXX} ${flags} -DKORVANE_CASE=${n} "${CASES}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(result EQUAL 0)
    message(FATAL_ERROR "case ${n} compiled: the analysis no longer sees it")
  endif()
  if(NOT log MATCHES "Wthread-safety")
    message(FATAL_ERROR "case ${n} failed, but not on the analysis:\n${log}")
  endif()
  message(STATUS "case ${n} caught")
endforeach()

# Run by CTest as it starts (a directory's TEST_INCLUDE_FILES, written by
# quarn_test_suites in Quarn.cmake): lists a GoogleTest executable's tests and
# declares the CTest entries that run them, a process each: a suite's tests
# run one after another in one process, and small suites share one (below).
# A process per test cost half of the tests' CPU time in starting and leaving
# a sanitizer executable; a suite shares its fixtures and is the unit a
# failure is read in anyway.
#
# HEADLESS: each test named *InAHeadlessCompositor gets an entry of its own,
# holding the resource lock "headless-compositor"; its suite's entry runs the
# suite's other tests.
#
# The list is kept in SUITES_FILE and read again only when the executable,
# this script or the file that calls it changed.

function(quarn_declare_suites)
  cmake_parse_arguments(ARG "HEADLESS" "EXECUTABLE;WORKING_DIRECTORY;SUITES_FILE" "" ${ARGN})
  if(EXISTS "${ARG_SUITES_FILE}" AND "${ARG_SUITES_FILE}" IS_NEWER_THAN "${ARG_EXECUTABLE}"
     AND "${ARG_SUITES_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
     AND "${ARG_SUITES_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
    include("${ARG_SUITES_FILE}")
    return()
  endif()

  # A large sanitizer executable on a busy machine takes seconds to list its
  # tests.
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}" TIMEOUT 120
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not list the tests of ${ARG_EXECUTABLE} (${status}):\n"
                        "${listing}${errors}")
  endif()

  # "Suite." starts a suite and "  Test" is one of its tests; parameterised
  # ones carry a comment after "  # ". Disabled suites and tests are left out,
  # as GoogleTest leaves them out of a filtered run.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  # .*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "(^|/)DISABLED_")
        set(suite "")
      else()
        list(APPEND suites "${suite}")
        set("plain_${suite}" 0)
        set("headless_${suite}")
      endif()
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      set(test "${CMAKE_MATCH_1}")
      if(test MATCHES "^DISABLED_")
        continue()
      elseif(ARG_HEADLESS AND test MATCHES "InAHeadlessCompositor$")
        list(APPEND "headless_${suite}" "${test}")
      else()
        math(EXPR "plain_${suite}" "${plain_${suite}} + 1")
      endif()
    elseif(NOT line STREQUAL "" AND NOT line MATCHES "^Running main")
      message(FATAL_ERROR "unexpected line in the test list of ${ARG_EXECUTABLE}: ${line}")
    endif()
  endforeach()

  # Small suites share a process: consecutive suites join one entry until it
  # holds eight tests (a suite is never split). Starting and leaving a
  # sanitizer executable costs a tenth to a third of a CPU-second, which half
  # of the suites, those of one or two tests, would otherwise pay each. The
  # entry is named by its suites, joined by "+".
  # An entry's tests run one after another, so it may take the sum of their
  # times: ten minutes as a single test had, and a minute more for each
  # further test, at most half an hour.
  set(script "")
  set(names "")
  set(filters "")
  set(count 0)
  macro(flush_group)
    if(count GREATER 0)
      list(JOIN names "+" name)
      list(JOIN filters ":" filter)
      if(ARG_HEADLESS)
        string(APPEND filter "-*InAHeadlessCompositor")
      endif()
      math(EXPR timeout "600 + 60 * (${count} - 1)")
      if(timeout GREATER 1800)
        set(timeout 1800)
      endif()
      string(APPEND script
             "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
             "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY "
             "[==[${ARG_WORKING_DIRECTORY}]==] ENVIRONMENT QUARN_TEST=1 TIMEOUT ${timeout})\n")
    endif()
    set(names "")
    set(filters "")
    set(count 0)
  endmacro()
  foreach(suite IN LISTS suites)
    if(plain_${suite} GREATER 0)
      list(APPEND names "${suite}")
      list(APPEND filters "${suite}.*")
      math(EXPR count "${count} + ${plain_${suite}}")
      if(count GREATER_EQUAL 8)
        flush_group()
      endif()
    endif()
    foreach(test IN LISTS "headless_${suite}")
      string(APPEND script
             "add_test([==[${suite}.${test}]==] [==[${ARG_EXECUTABLE}]==] "
             "[==[--gtest_filter=${suite}.${test}]==])\n"
             "set_tests_properties([==[${suite}.${test}]==] PROPERTIES WORKING_DIRECTORY "
             "[==[${ARG_WORKING_DIRECTORY}]==] ENVIRONMENT QUARN_TEST=1 TIMEOUT 600 "
             "RESOURCE_LOCK headless-compositor)\n")
    endforeach()
  endforeach()
  flush_group()
  file(WRITE "${ARG_SUITES_FILE}" "${script}")
  include("${ARG_SUITES_FILE}")
endfunction()

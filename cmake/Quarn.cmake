# quarn_library(NAME [DEPS lib ...] [TEST_DEPS lib ...] [FUZZ_SKIP file.cpp ...])
#
# Declares the folder's static library from every *.cpp that is not a test,
# fuzz target, benchmark or main.cpp; one GoogleTest executable from the
# folder's *_test.cpp files; one libFuzzer executable per *_fuzz.cpp when
# QUARN_FUZZ is on; one benchmark per *_bench.cpp when QUARN_BENCH is on.
function(quarn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;FUZZ_SKIP" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$|/main\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  set(fuzz_sources ${all_sources})
  list(FILTER fuzz_sources INCLUDE REGEX "_fuzz\\.cpp$")
  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_bench\\.cpp$")

  # The fuzz build compiles only what fuzz targets use; heavy test doubles
  # (the fake agent and relay) stay out of it.
  if(QUARN_FUZZ)
    foreach(skip IN LISTS ARG_FUZZ_SKIP)
      list(REMOVE_ITEM lib_sources ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
    endforeach()
  endif()

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(QUARN_TESTS AND test_sources AND NOT QUARN_FUZZ)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} quarn_testkit
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "QUARN_TEST=1")
  endif()

  if(QUARN_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fuzz_name} PRIVATE ${name} ${ARG_TEST_DEPS} quarn_testkit)
      set_property(GLOBAL APPEND PROPERTY QUARN_FUZZ_TARGETS ${fuzz_name})
    endforeach()
  endif()

  if(QUARN_BENCH)
    find_package(benchmark REQUIRED)
    foreach(src IN LISTS bench_sources)
      get_filename_component(bench_name ${src} NAME_WE)
      add_executable(${bench_name} ${src})
      target_link_libraries(${bench_name} PRIVATE ${name} ${ARG_TEST_DEPS} quarn_testkit
                            benchmark::benchmark)
    endforeach()
  endif()
endfunction()

# quarn_program(NAME LIB) builds a program from the folder's main.cpp.
function(quarn_program name lib)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE ${lib})
endfunction()

# quarn_library(NAME [TEST_ONLY] [HEADLESS] [DEPS lib ...] [TEST_DEPS lib ...] [FUZZ_DEPS lib ...])
#
# Declares the folder's static library from every *.cpp that is not a test,
# fuzz target, benchmark, fake or main.cpp; one GoogleTest executable from
# the folder's *_test.cpp files; one libFuzzer executable per *_fuzz.cpp when
# QUARN_FUZZ is on; one benchmark per *_bench.cpp when QUARN_BENCH is on.
#
# DEPS are the libraries the folder's code includes directly. TEST_DEPS are
# what its tests, fuzz targets and benchmarks add (quarn_testkit, another
# folder's fakes); nothing is linked into a test implicitly.
#
# The folder's fake_*.cpp files form the test-only library NAME_fake (a fake
# of the folder's peer), built on NAME and TEST_DEPS. Tests that use it list
# it in TEST_DEPS, the folder's own tests included. Fuzz targets link TEST_DEPS
# without the fakes, so the fuzz build compiles no fake unless a fuzz target
# asks for one through FUZZ_DEPS.
#
# CTest runs the tests a process per GoogleTest suite, small suites of an
# executable together (quarn_test_suites).
#
# HEADLESS: the folder's tests named *InAHeadlessCompositor each run a suite
# of window tests inside their own headless compositor; each is a CTest entry
# of its own holding the resource lock "headless-compositor", so only one runs
# at a time (several compositors drawing in software at once starve each
# other's windows). The build tree's windows/ folder lists these folders
# (quarn_window_tests_dir), and scripts/test runs their runners there, in a
# CTest run of their own.
#
# TEST_ONLY marks a library made only of test code (the test kit). Test-only
# libraries are built only when something links them, and a library a
# program can reach never links one (checked by quarn_check_test_only).
function(quarn_library name)
  cmake_parse_arguments(ARG "TEST_ONLY;HEADLESS" "" "DEPS;TEST_DEPS;FUZZ_DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quarn_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$|/main\\.cpp$|/fake_[^/]*\\.cpp$")
  set(fake_sources ${all_sources})
  list(FILTER fake_sources INCLUDE REGEX "/fake_[^/]*\\.cpp$")
  list(FILTER fake_sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  set(fuzz_sources ${all_sources})
  list(FILTER fuzz_sources INCLUDE REGEX "_fuzz\\.cpp$")
  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_bench\\.cpp$")

  quarn_light_heavy_sources("${all_sources}")

  set(build_tests OFF)
  if(QUARN_TESTS)
    set(build_tests ON)
  endif()

  # Test code is compiled only for the tests, fuzz targets and benchmarks
  # that link it.
  set(test_only_scope "")
  if(NOT build_tests)
    set(test_only_scope EXCLUDE_FROM_ALL)
  endif()

  if(ARG_TEST_ONLY)
    add_library(${name} STATIC ${test_only_scope} ${lib_sources})
    set_target_properties(${name} PROPERTIES QUARN_TEST_ONLY ON)
  else()
    add_library(${name} STATIC ${lib_sources})
    set_property(GLOBAL APPEND PROPERTY QUARN_LIBRARIES ${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # The code a fuzz target reaches tells libFuzzer which inputs are new.
  if(QUARN_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  quarn_use_pch(${name} quarn_pch_library "${lib_sources}")

  if(fake_sources)
    set(fake_deps ${ARG_TEST_DEPS})
    list(REMOVE_ITEM fake_deps ${name}_fake)
    add_library(${name}_fake STATIC ${test_only_scope} ${fake_sources})
    set_target_properties(${name}_fake PROPERTIES QUARN_TEST_ONLY ON)
    target_link_libraries(${name}_fake PUBLIC ${name} ${fake_deps})
    quarn_light_test_code(${name}_fake)
  endif()

  if(build_tests AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock
                          GTest::gtest_main)
    quarn_light_test_code(${name}_test)
    quarn_use_pch(${name}_test quarn_pch_test "${test_sources}")
    set_property(GLOBAL APPEND PROPERTY QUARN_TEST_EXECUTABLES ${name}_test)
    if(ARG_HEADLESS)
      quarn_test_suites(${name}_test HEADLESS)
      set_property(GLOBAL APPEND PROPERTY QUARN_WINDOW_TEST_DIRS ${CMAKE_CURRENT_BINARY_DIR})
    else()
      quarn_test_suites(${name}_test)
    endif()
  endif()

  if(QUARN_FUZZ)
    set(fuzz_deps ${ARG_TEST_DEPS})
    list(FILTER fuzz_deps EXCLUDE REGEX "_fake$")
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fuzz_name} PRIVATE ${name} ${fuzz_deps} ${ARG_FUZZ_DEPS})
      quarn_use_pch(${fuzz_name} quarn_pch_fuzz "${src}")
      set_property(GLOBAL APPEND PROPERTY QUARN_FUZZ_TARGETS ${fuzz_name})
    endforeach()
  endif()

  if(QUARN_BENCH)
    find_package(benchmark REQUIRED)
    foreach(src IN LISTS bench_sources)
      get_filename_component(bench_name ${src} NAME_WE)
      add_executable(${bench_name} ${src})
      target_link_libraries(${bench_name} PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark)
    endforeach()
  endif()
endfunction()

# quarn_test_suites(TARGET [HEADLESS]): CTest runs TARGET's tests a process
# per suite, or per group of small suites (cmake/QuarnSuites.cmake lists them
# when CTest starts).
function(quarn_test_suites target)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(GENERATE OUTPUT "${base}_suites_include.cmake" CONTENT
       "include([==[${PROJECT_SOURCE_DIR}/cmake/QuarnSuites.cmake]==])
if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  quarn_declare_suites(EXECUTABLE [==[$<TARGET_FILE:${target}>]==] ${ARGN}
                       WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
                       SUITES_FILE [==[${base}_suites.cmake]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()

# Boost.Beast and Asio instantiate so much that one such file costs minutes of
# a sanitizer build at -O1 and half that at -O0. In the sanitizer and fuzz
# builds these files are compiled at -O0 (each on its own: a file with its own
# options leaves the unity batches); every sanitizer check still applies, and
# release builds keep their optimisation.
function(quarn_light_heavy_sources sources)
  if(NOT (QUARN_SANITIZE OR QUARN_FUZZ))
    return()
  endif()
  foreach(src IN LISTS sources)
    file(STRINGS ${src} heavy REGEX "^#include <boost/(beast|asio)")
    if(heavy)
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS -O0)
    endif()
  endforeach()
endfunction()

# Precompiled headers (QUARN_PCH, clang only): the standard library, fmt and,
# for tests, GoogleTest are parsed once per group of targets that share their
# flags rather than once per translation unit. A PCH is only valid for the
# flags it was built with (optimisation level, PIC or PIE, sanitizers), so
# each group has one owner target, made here, whose PCH its members reuse:
# quarn_pch_library for the folders' libraries (-O1, PIC, libFuzzer's
# coverage), quarn_pch_test for the test executables (-O0, PIE),
# quarn_pch_fuzz for the fuzz targets (-O1, libFuzzer's entry). Members may
# add macros of their own; the owners define only those every member has.
# Our own headers stay out, so the naming check still reads them.
function(quarn_pch_targets)
  if(NOT QUARN_PCH)
    return()
  endif()
  find_package(fmt REQUIRED)
  # A PCH records whether it was built with -pthread, and only some folders
  # link Threads::Threads: every file gets it (programs link it anyway).
  add_compile_options(-pthread)
  set(std_headers <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
      <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <limits>
      <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread>
      <tuple> <utility> <variant> <vector> <fmt/format.h>)
  # C sources (wayland-scanner's protocol code) get a trivial one of their own.
  # (The closing angle bracket of each name is spelled for the generator
  # expression.)
  list(TRANSFORM std_headers REPLACE "^(.+)>$" "$<$<COMPILE_LANGUAGE:CXX>:\\1$<ANGLE-R>>")
  list(APPEND std_headers "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  set(source ${PROJECT_BINARY_DIR}/quarn_pch.cpp)
  set(c_source ${PROJECT_BINARY_DIR}/quarn_pch.c)
  foreach(file IN ITEMS ${source} ${c_source})
    if(NOT EXISTS ${file})
      file(WRITE ${file} "")
    endif()
  endforeach()

  # Without the headers' modification times in it, a PCH made again from the
  # same headers is the same file, so the compiler cache still knows the
  # compilations that read it (in a new build folder or a fresh clone).
  set(no_timestamp "SHELL:-Xclang -fno-pch-timestamp")

  add_library(quarn_pch_library STATIC EXCLUDE_FROM_ALL ${source} ${c_source})
  target_link_libraries(quarn_pch_library PRIVATE fmt::fmt Threads::Threads)
  target_compile_options(quarn_pch_library PRIVATE ${no_timestamp})
  if(QUARN_FUZZ)
    target_compile_options(quarn_pch_library PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_precompile_headers(quarn_pch_library PRIVATE ${std_headers})

  if(QUARN_TESTS)
    add_executable(quarn_pch_test EXCLUDE_FROM_ALL ${source})
    target_link_libraries(quarn_pch_test PRIVATE fmt::fmt Threads::Threads GTest::gmock
                          GTest::gtest_main)
    quarn_light_test_code(quarn_pch_test)
    target_compile_options(quarn_pch_test PRIVATE ${no_timestamp})
    target_precompile_headers(quarn_pch_test PRIVATE ${std_headers}
                              "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>"
                              "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
  endif()

  if(QUARN_FUZZ)
    # Reusing a PCH builds its owner whole, and libFuzzer's main needs an
    # entry to link.
    set(fuzz_source ${PROJECT_BINARY_DIR}/quarn_pch_fuzz.cpp)
    file(GENERATE OUTPUT ${fuzz_source} CONTENT
         "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
    add_executable(quarn_pch_fuzz EXCLUDE_FROM_ALL ${fuzz_source})
    target_link_libraries(quarn_pch_fuzz PRIVATE fmt::fmt Threads::Threads)
    target_compile_options(quarn_pch_fuzz PRIVATE ${no_timestamp} -fsanitize=fuzzer)
    target_link_options(quarn_pch_fuzz PRIVATE -fsanitize=fuzzer)
    target_precompile_headers(quarn_pch_fuzz PRIVATE ${std_headers})
  endif()
endfunction()

# Quarn::boost_net: Boost.Asio's and Beast's own code, compiled once. Used
# header-only, their code that is not a template (the reactor, the socket and
# OpenSSL glue, Beast's HTTP parser, SHA-1 and zlib) is inline in every file
# that includes them and compiled again by each, in every tree. Folders that
# use Asio or Beast list Quarn::boost_net in DEPS rather than Boost::headers;
# it gives them the macros under which those headers only declare that code.
function(quarn_boost_net)
  find_package(Boost REQUIRED)
  find_package(OpenSSL REQUIRED)
  set(source ${PROJECT_BINARY_DIR}/quarn_boost_net.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
")
  add_library(quarn_boost_net STATIC ${source})
  target_compile_definitions(quarn_boost_net PUBLIC BOOST_ASIO_SEPARATE_COMPILATION
                             BOOST_BEAST_SEPARATE_COMPILATION)
  target_link_libraries(quarn_boost_net PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto
                        Threads::Threads)
  add_library(Quarn::boost_net ALIAS quarn_boost_net)
endfunction()

# Lets `target` reuse the PCH of `owner`; sources compiled with options of
# their own (the -O0 Beast files) do without it.
function(quarn_use_pch target owner sources)
  if(NOT QUARN_PCH OR NOT TARGET ${owner})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  foreach(src IN LISTS sources)
    get_source_file_property(options ${src} COMPILE_OPTIONS)
    if(options)
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Tests and fakes are glue around GoogleTest, and compiling them at -O1 takes
# twice as long as at -O0 for little gain in how fast they run: the code under
# test stays optimised. In the sanitizer builds they are compiled at -O0 (the
# option comes after the build type's, so it wins); every sanitizer check
# still applies to them.
function(quarn_light_test_code target)
  if(QUARN_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# quarn_program(NAME LIB) builds a program from the folder's main.cpp. All
# programs land in one folder of the build tree ("bin"), where each finds the
# others beside itself as it does when installed; `cmake --install` puts it
# in the prefix's bin folder.
function(quarn_program name lib)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE ${lib})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# quarn_embed_files(TARGET DIR PATTERN PREFIX HEADER NAMESPACE) compiles the
# files of DIR matching PATTERN (subfolders included) into TARGET through a
# generated source; HEADER declares, in NAMESPACE, the embeddedFile and
# embeddedPaths lookups that source defines (see embed_files.cmake). Paths
# are PREFIX and the file's path below DIR.
function(quarn_embed_files target)
  cmake_parse_arguments(ARG "" "DIR;PATTERN;PREFIX;HEADER;NAMESPACE" "" ${ARGN})
  file(GLOB_RECURSE embedded CONFIGURE_DEPENDS ${ARG_DIR}/${ARG_PATTERN})
  string(MAKE_C_IDENTIFIER "${ARG_NAMESPACE}" id)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${id}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DPATTERN=${ARG_PATTERN} -DPREFIX=${ARG_PREFIX}
            -DHEADER=${ARG_HEADER} -DNAMESPACE=${ARG_NAMESPACE} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${embedded} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Compiling in ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

# The build tree's windows/ folder is a CTest directory of the HEADLESS
# folders alone: `ctest --test-dir BUILD/windows -R 'InAHeadlessCompositor$'`
# runs the window runners in a CTest run (and log) of their own, which
# scripts/test runs beside the other suites. Run once every folder is
# declared.
function(quarn_window_tests_dir)
  get_property(dirs GLOBAL PROPERTY QUARN_WINDOW_TEST_DIRS)
  set(content "")
  foreach(dir IN LISTS dirs)
    string(APPEND content "subdirs([==[${dir}]==])\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/windows/CTestTestfile.cmake "${content}")
endfunction()

# Fails the configuration when a library that programs may link links a
# test-only library. Run once every folder is declared; checking each such
# library's own links covers every path a program could take.
function(quarn_check_test_only)
  get_property(libraries GLOBAL PROPERTY QUARN_LIBRARIES)
  foreach(lib IN LISTS libraries)
    get_target_property(links ${lib} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET ${link})
        get_target_property(test_only ${link} QUARN_TEST_ONLY)
        if(test_only)
          message(FATAL_ERROR "${lib} links the test-only library ${link}; "
                              "tests list it in TEST_DEPS")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# In the sanitizer builds the tests are compiled at -O0 and the libraries at
# -O1, and both instantiate the same inline functions (std::vector, nlohmann's
# lexer, fmt). The linker keeps one copy of each, the first it reads, and it
# reads a test's own objects before the members it pulls from the libraries:
# the libraries' code then ran the tests' unoptimised copies (a playlist test
# spent a third of its time in std::vector<char>::back and its kin, each call
# with an AddressSanitizer stack frame). Loading every library a test reaches
# ahead of its objects keeps the optimised copies. Run once every folder is
# declared.
function(quarn_link_libraries_first)
  if(NOT QUARN_SANITIZE)
    return()
  endif()
  get_property(ours GLOBAL PROPERTY QUARN_LIBRARIES)
  get_property(tests GLOBAL PROPERTY QUARN_TEST_EXECUTABLES)
  foreach(test IN LISTS tests)
    # The libraries a program may link that the test reaches, nearest first.
    set(todo ${test})
    set(seen "")
    set(archives "")
    while(todo)
      list(POP_FRONT todo target)
      get_target_property(links ${target} LINK_LIBRARIES)
      foreach(link IN LISTS links)
        if(NOT TARGET ${link} OR link IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${link})
        get_target_property(type ${link} TYPE)
        if(type STREQUAL "STATIC_LIBRARY")
          list(APPEND todo ${link})
          if(link IN_LIST ours)
            list(APPEND archives "$<TARGET_FILE:${link}>")
          endif()
        endif()
      endforeach()
    endwhile()
    if(archives)
      list(JOIN archives "," joined)
      target_link_options(${test} PRIVATE "LINKER:--whole-archive,${joined},--no-whole-archive")
    endif()
  endforeach()
endfunction()

# QUARN_NAMING: every C++ compilation loads the naming plugin, which reads the
# rule from the root .clang-tidy. Its other argument is a digest of the rule
# and of the plugin's source: a change to either changes every compile
# command, so ninja and the compiler cache check every file again.
function(quarn_naming_options)
  if(NOT QUARN_NAMING)
    return()
  endif()
  set(rule ${PROJECT_SOURCE_DIR}/.clang-tidy)
  set(plugin ${PROJECT_SOURCE_DIR}/cmake/naming/naming_plugin.cpp)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rule} ${plugin})
  file(SHA256 ${rule} rule_digest)
  file(SHA256 ${plugin} plugin_digest)
  string(SHA256 digest "${rule_digest}${plugin_digest}")
  string(SUBSTRING ${digest} 0 16 digest)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fplugin=$<TARGET_FILE:quarn_naming_plugin>>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-fplugin-arg-naming-config=${rule}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-fplugin-arg-naming-rule=${digest}>")
endfunction()

# QUARN_NAMING: the plugin is built before anything that compiles with it.
function(quarn_naming_dependencies)
  if(NOT QUARN_NAMING)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT target STREQUAL "quarn_naming_plugin" AND NOT type STREQUAL "INTERFACE_LIBRARY"
         AND NOT type STREQUAL "UTILITY")
        add_dependencies(${target} quarn_naming_ready)
      endif()
    endforeach()
  endwhile()
endfunction()

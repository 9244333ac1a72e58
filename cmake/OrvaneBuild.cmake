# Shared build rules: warnings, sanitizers, the bundle-shaped output folder,
# the plug-in naming rule and the test and benchmark helpers.

set(ORV_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

set(ORV_WARNINGS -Wall -Wextra)

if(ORV_SANITIZE)
  # Every finding stops the test, except pointer-overflow, which stays
  # recoverable so that scripts/ubsan.supp can name third-party headers
  # that trip it (a suppression needs a recoverable check).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow)
  add_link_options(-fsanitize=address,undefined)
endif()

# The build produces the application the way it is shipped:
#   ORVANE.app/Contents/MacOS/ORVANE_Agent
#   ORVANE.app/Contents/Frameworks/libQuorvexEngine.*
#   ORVANE.app/Contents/PlugIns/plugins/lib<identifier>.dylib
set(ORV_BUNDLE_CONTENTS ${CMAKE_BINARY_DIR}/ORVANE.app/Contents)
set(ORV_BUNDLE_MACOS ${ORV_BUNDLE_CONTENTS}/MacOS)
set(ORV_BUNDLE_FRAMEWORKS ${ORV_BUNDLE_CONTENTS}/Frameworks)
set(ORV_BUNDLE_PLUGINS ${ORV_BUNDLE_CONTENTS}/PlugIns/plugins)

# Our own code compiles without warnings; third-party headers come in as
# system includes.
function(orv_warnings target)
  target_compile_options(${target} PRIVATE ${ORV_WARNINGS})
endfunction()

# A plug-in keeps the system's file name on every platform:
# "lib" + identifier + ".dylib". Only the symbols marked for export leave it.
function(orv_add_plugin target identifier)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${identifier}
    PREFIX "lib"
    SUFFIX ".dylib"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${ORV_BUNDLE_PLUGINS})
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  orv_warnings(${target})
endfunction()

# What a test binary needs, one label or more (see CONTRIBUTING.md):
#   unit     nothing: no root, no namespaces, no daemon, no display
#   gui      Qt on the display-less platform
#   daemon   the tests' avahi-daemon
#   network  sockets inside the tests' namespaces (multicast, loopback servers)
set(ORV_TEST_NEEDS unit gui daemon network)

# A GoogleTest binary whose cases ctest lists one by one.
# orv_add_test(name SOURCES ... LIBS ... LABELS ... [ENV ...] [OWN_MAIN] [FILTER ...]
#              [LOCK ...] [PREFIX ...] [TIMEOUT ...])
# LABELS: at least one of ORV_TEST_NEEDS, plus any others.
# Cases are named as gtest names them ("Suite.Case/name"), without the
# dump of the parameter's bytes that ctest would otherwise add: every
# parameterised suite names its cases.
# OWN_MAIN: the sources bring their own main() (e.g. one that builds a
# QApplication first). FILTER: a gtest filter for the cases ctest lists
# (e.g. "-Peer.*" for cases that only other cases start as child processes).
# LOCK: a ctest resource lock; binaries naming the same lock never run cases
# at the same time. LOCKED_CASES pattern lock: only the cases matching the
# gtest pattern take the lock. PREFIX: put in front of every case's name.
#
# The labels reach ctest joined by commas as one label ("gui,network"):
# gtest_discover_tests flattens a list-valued property. `ctest -L` matches
# labels as regular expressions, so `ctest -L network` still finds it. The
# binary's name ends the label, so one binary's cases can be picked
# (scripts/test --target).
function(orv_add_test name)
  # A build without tests (scripts/run) has no GoogleTest.
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT;FILTER;LOCK;PREFIX" "SOURCES;LIBS;LABELS;ENV;LOCKED_CASES"
                        ${ARGN})
  set(needs ${T_LABELS})
  list(FILTER needs INCLUDE REGEX "^(unit|gui|daemon|network)$")
  if(NOT needs)
    message(FATAL_ERROR "orv_add_test(${name}): LABELS must name what it needs: ${ORV_TEST_NEEDS}")
  endif()
  list(JOIN T_LABELS "," label)
  string(APPEND label ",${name}")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  orv_warnings(${name})
  # The unit binaries, for the target that builds them alone (orv_unit_tests).
  if("unit" IN_LIST needs)
    set_property(GLOBAL APPEND PROPERTY ORV_UNIT_TEST_TARGETS ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT} LABELS ${label})
  set(locked_props ${props})
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_LOCK}")
  endif()
  if(T_ENV)
    # A list does not survive the trip through gtest_discover_tests'
    # PROPERTIES; run the binary through env(1) instead, which both the
    # listing of the cases and every case use.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${T_ENV}")
  endif()
  # Listing a binary's cases starts it (a Qt one builds its application):
  # on a busy machine that takes far longer than CMake's default 5 s.
  set(options DISCOVERY_TIMEOUT 120)
  if(T_PREFIX)
    list(APPEND options TEST_PREFIX ${T_PREFIX})
  endif()
  set(filter "${T_FILTER}")
  if(T_LOCKED_CASES)
    list(GET T_LOCKED_CASES 0 locked_pattern)
    list(GET T_LOCKED_CASES 1 locked_lock)
    # The locked cases are listed apart, each side without the other's.
    if(filter)
      set(filter "${filter}:-${locked_pattern}")
    else()
      set(filter "-${locked_pattern}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES ${options}
                         TEST_FILTER ${locked_pattern}
                         PROPERTIES ${locked_props} RESOURCE_LOCK ${locked_lock})
  endif()
  if(filter)
    list(APPEND options TEST_FILTER ${filter})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES ${options}
                       PROPERTIES ${props})
endfunction()

# A Google Benchmark program (not a test; run by hand, see the components'
# READMEs). It links the test helpers (orv_test_support: TempHome). With the
# tests, ctest runs it with --help (test <name>_help, label unit), which must
# end well and leave nothing in the temporary directory.
# orv_add_benchmark(name SOURCES ... [LIBS ...])
function(orv_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} orv_test_support benchmark::benchmark)
  orv_warnings(${name})
  if(ORV_BUILD_TESTS)
    add_test(NAME ${name}_help
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}>
        -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}_help_tmp -P ${ORV_CMAKE_DIR}/help_leaves_nothing.cmake)
    set_tests_properties(${name}_help PROPERTIES LABELS "unit,${name}" TIMEOUT 60)
    set_property(GLOBAL APPEND PROPERTY ORV_UNIT_TEST_TARGETS ${name})
  endif()
endfunction()

# The sources of a library target as absolute paths, for a fuzz target that
# compiles them again with the fuzzer's coverage instrumentation.
function(orv_absolute_sources out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${dir}/${source}")
    endif()
    list(APPEND result "${source}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A libFuzzer target <name>_fuzzer and its ctest run <name>_fuzz_run (label
# fuzz): SECONDS of fuzzing, inputs up to MAX_LEN bytes, seeded from CORPUS;
# what it finds goes to a copy in the build tree. Only clang has libFuzzer.
# orv_add_fuzz_target(name SOURCES ... CORPUS dir SECONDS n MAX_LEN n [LIBS ...] [INCLUDES ...])
function(orv_add_fuzz_target name)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;SECONDS;MAX_LEN" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(target ${name}_fuzzer)
  add_executable(${target} ${F_SOURCES})
  target_include_directories(${target} PRIVATE ${F_INCLUDES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  orv_warnings(${target})
  if(ORV_BUILD_TESTS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name}_fuzz COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
    add_test(NAME ${name}_fuzz_run
      COMMAND ${target} -max_total_time=${F_SECONDS} -max_len=${F_MAX_LEN} -rss_limit_mb=2048
        -print_final_stats=1 ${work} ${F_CORPUS})
    set_tests_properties(${name}_fuzz PROPERTIES LABELS "fuzz,${target}"
      FIXTURES_SETUP ${name}_corpus)
    set_tests_properties(${name}_fuzz_run PROPERTIES LABELS "fuzz,${target}" TIMEOUT 120
      FIXTURES_REQUIRED ${name}_corpus)
  endif()
endfunction()

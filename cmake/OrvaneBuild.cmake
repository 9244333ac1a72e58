# Shared build rules: warnings, sanitizers, the bundle-shaped output folder,
# the plug-in naming rule and the test helper.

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

# A GoogleTest binary whose cases ctest lists one by one.
# orv_add_test(name SOURCES ... LIBS ... [LABELS ...] [ENV ...] [OWN_MAIN] [FILTER ...] [LOCK ...])
# OWN_MAIN: the sources bring their own main() (e.g. one that builds a
# QApplication first). FILTER: a gtest filter for the cases ctest lists
# (e.g. "-Peer.*" for cases that only other cases start as child processes).
# LOCK: a ctest resource lock; binaries naming the same lock never run cases
# at the same time.
function(orv_add_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT;FILTER;LOCK" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  orv_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_LOCK}")
  endif()
  if(T_ENV)
    # A list does not survive the trip through gtest_discover_tests'
    # PROPERTIES; run the binary through env(1) instead, which both the
    # listing of the cases and every case use.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${T_ENV}")
  endif()
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter} PROPERTIES ${props})
endfunction()

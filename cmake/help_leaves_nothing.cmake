# Runs PROGRAM --help with WORK, an empty folder, as its temporary directory;
# fails when the program fails or leaves anything there (orv_add_benchmark).
#   cmake -DPROGRAM=... -DWORK=... -P help_leaves_nothing.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${WORK}" "${PROGRAM}" --help
  RESULT_VARIABLE result OUTPUT_QUIET)
file(GLOB left "${WORK}/*")
file(REMOVE_RECURSE "${WORK}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${result}")
endif()
if(left)
  message(FATAL_ERROR "${PROGRAM} --help left behind: ${left}")
endif()

# Runs a test program to write its declared costs (cost.h) to COSTS, and
# fails the build with the program's reason when it can't.
set(ENV{VMC_E2E_COSTS} "${COSTS}")
execute_process(COMMAND "${PROGRAM}" --gtest_filter=-* OUTPUT_QUIET ERROR_VARIABLE why RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} could not write its costs: ${why}")
endif()

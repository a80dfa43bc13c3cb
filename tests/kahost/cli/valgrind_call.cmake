# Runs one kahost command under valgrind's memcheck and fails on any memory
# error or definitely lost block, or on an exit status other than EXPECT.
string(REPLACE "," ";" ARGS "${ARGS}")
execute_process(
  COMMAND ${VALGRIND} --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
          --show-leak-kinds=definite
          --suppressions=${CMAKE_CURRENT_LIST_DIR}/valgrind.supp ${KAHOST} ${ARGS}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL EXPECT)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT}\n${err}")
endif()
message(STATUS "exit status ${status} as expected\n${err}")

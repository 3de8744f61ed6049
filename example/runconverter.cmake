# Runs one converter and fails unless it ends with status 1, which both
# programs give after a completed conversion, and printed nothing.
execute_process(COMMAND ${PROG} ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PROG} ${ARGS}: status ${status}\n${out}${err}")
endif()

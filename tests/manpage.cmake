# Renders a manual page with groff, failing on any warning, and runs
# mandoc's linter over it too where mandoc is installed.
# cmake -DPAGE=file.1 -P manpage.cmake
find_program(GROFF groff)
find_program(MANDOC mandoc)
if(NOT GROFF)
  message("manual page check skipped: no groff")
  return()
endif()
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE}
                RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE}:\n${warnings}")
endif()
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -Tlint -W warning ${PAGE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mandoc -Tlint on ${PAGE}:\n${out}${err}")
  endif()
else()
  message("mandoc not installed: lint skipped")
endif()

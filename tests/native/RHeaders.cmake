# Sets R_INCLUDE_DIR to the directory of R's C headers (R.h and R_ext/), as
# the R on the PATH reports it. Only the headers are used: native builds
# link the test double of the host instead of libR.
execute_process(COMMAND R RHOME OUTPUT_VARIABLE R_HOME OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${R_HOME}/bin/Rscript" -e "cat(R.home('include'))"
                OUTPUT_VARIABLE R_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${R_INCLUDE_DIR}/R.h")
  message(FATAL_ERROR "R headers not found (looked in '${R_INCLUDE_DIR}')")
endif()

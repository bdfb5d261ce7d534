# The build's identity, shown by -version and the X-Kestrane-Build header.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE KESTRANE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(TIMESTAMP KESTRANE_BUILT "%Y-%m-%dT%H:%M:%SZ" UTC)

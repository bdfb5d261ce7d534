# cmake -DCXX=<compiler> -DSRC=<src folder> -DCASE=<drops.cpp> -P compile.cmake
#
# A dropped base::Result is a compile error under -Werror=unused-result, for a plain function
# and a member alike; the same source with each drop cast to void compiles.
cmake_minimum_required(VERSION 3.25)

set(flags -std=c++23 -fsyntax-only -Werror=unused-result -I${SRC})

execute_process(COMMAND ${CXX} ${flags} ${CASE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "dropped Results compiled:\n${out}")
endif()
string(REGEX MATCHALL "error: ignoring return[^\n]*nodiscard" drops "${out}")
list(LENGTH drops n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "expected 3 refused drops, found ${n}:\n${out}")
endif()

execute_process(COMMAND ${CXX} ${flags} -DSAY_WHY ${CASE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "drops cast to void did not compile:\n${out}")
endif()

# The build's identity, shown by -version and the X-Kestrane-Build header. It is written at
# build time, not at configure time, so a rebuild after a checkout shows the new commit. The
# file is rewritten only when the commit changes: an unchanged tree compiles nothing.
set(KESTRANE_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(kestrane_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${KESTRANE_VERSION_CPP}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${KESTRANE_VERSION_CPP}
  VERBATIM)

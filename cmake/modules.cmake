# Unity builds: a module's or a suite's files are compiled in batches, so the heavy headers
# (JSON, Asio, GoogleTest) are parsed, and their templates instantiated and optimised, once per
# batch instead of once per file. It about halves the cold build, and batches of 32 take a
# quarter off batches of 8 (most modules and suites are then one or two units). A file whose
# file-local names clash with a neighbour's is listed in kestrane_unity_skip(). A tree where one
# file is edited over and over wants small batches or none (-DKESTRANE_UNITY_BATCH=4,
# -DKESTRANE_UNITY=OFF): a change recompiles its whole batch.
option(KESTRANE_UNITY "compile each module and suite in batches of files" ON)
set(KESTRANE_UNITY_BATCH 32 CACHE STRING "files per unity batch")

function(kestrane_unity target)
  if(KESTRANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${KESTRANE_UNITY_BATCH})
    # In a batch every file but the generated one counts as included, so GCC takes a type in
    # a file's anonymous namespace, used by another type of that file, for a header's fault.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# kestrane_unity_skip(<files relative to the calling CMakeLists.txt's folder>): compiled on
# their own, because a file-local name in them clashes with one in a file of the same batch.
function(kestrane_unity_skip)
  foreach(f IN LISTS ARGN)
    list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set_source_files_properties(${files} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# GCC 12's -Wrestrict takes std::string's own in-place copy for an overlapping memcpy once an
# optimised build inlines an assign, insert or replace of a short string (GCC bugs 105329 and
# 105651: "accessing 9223372036854775810 or more bytes ... may overlap"), at call sites as plain
# as `s = "/"` or `"h" + std::to_string(id)`. The check is dropped for GCC 12's optimised builds
# only: the Debug build, which CI runs, keeps it for the project's own copies.
set(KESTRANE_GCC12_RESTRICT)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(KESTRANE_GCC12_RESTRICT $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

# kestrane_module(name DEPS <modules and dep:: targets>)
# One static library per module from every .cpp under src/<name>/. The DEPS list is the
# architecture: a module may include only the headers of what it lists.
# A dropped base::Result is an error in the project's own code: a failure must be handled, or
# dropped with a (void) cast and the reason beside it.
set(KESTRANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror=unused-result
  ${KESTRANE_GCC12_RESTRICT})

function(kestrane_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(kestrane_${name} STATIC ${srcs})
  target_include_directories(kestrane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(kestrane_${name} PRIVATE ${KESTRANE_WARNINGS})
  set(libs)
  foreach(d IN LISTS M_DEPS)
    if(d MATCHES "::")
      list(APPEND libs ${d})
    else()
      list(APPEND libs kestrane_${d})
    endif()
  endforeach()
  target_link_libraries(kestrane_${name} PUBLIC ${libs})
  kestrane_unity(kestrane_${name})
endfunction()

# kestrane_test(name DEPS <...> [LABELS <label>] [COST <n>]): one GoogleTest executable per
# tests/<name>/ folder; LABELS marks every test of it (ctest -L); COST (about the seconds each
# test waits) makes a parallel run start them first, even in a fresh tree with no timings yet,
# so that their waits overlap the short suites instead of ending the run one after another.
function(kestrane_test name)
  cmake_parse_arguments(T "" "LABELS;COST" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_compile_options(test_${name} PRIVATE -Wall -Wextra ${KESTRANE_GCC12_RESTRICT} ${KESTRANE_TEST_COMPILE_OPTIONS})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(libs)
  foreach(d IN LISTS T_DEPS)
    if(d MATCHES "::")
      list(APPEND libs ${d})
    else()
      list(APPEND libs kestrane_${d})
    endif()
  endforeach()
  target_link_libraries(test_${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  kestrane_unity(test_${name})
  target_compile_definitions(test_${name} PRIVATE
    KESTRANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTRANE_BINARY="$<TARGET_FILE_DIR:test_${name}>/../../kestrane")
  set(labels)
  if(T_LABELS)
    set(labels LABELS ${T_LABELS})
  endif()
  if(T_COST)
    list(APPEND labels COST ${T_COST})
  endif()
  kestrane_test_suites(test_${name} ${name}
    ENVIRONMENT "KESTRANE_BIN=${CMAKE_BINARY_DIR}/kestrane" TIMEOUT 900 ${labels})
endfunction()

# kestrane_test_suites(target prefix <set_tests_properties arguments>): one CTest test per
# GoogleTest suite of the executable, "<prefix>.<suite>", listed when ctest starts (so a new
# test needs no new configure).
# A suite's tests share one process: a sanitizer build spends a few tenths of a second of CPU
# starting and ending each process (registering its instrumented globals, then the leak scan),
# which over fifteen hundred tests one by one was minutes of a two-core run.
# `ctest -R store.Upkeep` runs a suite; one test of it runs with the executable's
# --gtest_filter.
function(kestrane_test_suites target prefix)
  set(props "")
  foreach(p IN LISTS ARGN)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_suites_include.cmake CONTENT
"set(kestrane_suites_exe [==[$<TARGET_FILE:${target}>]==])
set(kestrane_suites_prefix [==[${prefix}]==])
set(kestrane_suites_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(kestrane_suites_file [==[${base}_suites.cmake]==])
set(kestrane_suites_props${props})
include([==[${CMAKE_SOURCE_DIR}/cmake/test_suites_list.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
endfunction()

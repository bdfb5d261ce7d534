# Read by ctest through a test executable's include file (see kestrane_test_suites in
# modules.cmake): registers one test per GoogleTest suite of the executable, running the
# suite's tests in one process. The suites' names are kept beside the executable and listed
# again only when the executable is newer than them.
#
# Set by the include file: kestrane_suites_exe; kestrane_suites_prefix (the tests' names are
# "<prefix>.<suite>": two executables may hold suites of one name); kestrane_suites_dir (the
# working directory); kestrane_suites_file (the kept list); kestrane_suites_props
# (set_tests_properties arguments).
if(NOT EXISTS "${kestrane_suites_exe}")
  get_filename_component(kestrane_suites_name "${kestrane_suites_exe}" NAME)
  add_test("${kestrane_suites_name}_NOT_BUILT" "${kestrane_suites_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${kestrane_suites_file}"
   OR NOT "${kestrane_suites_file}" IS_NEWER_THAN "${kestrane_suites_exe}")
  execute_process(
    COMMAND "${kestrane_suites_exe}" --gtest_list_tests
    WORKING_DIRECTORY "${kestrane_suites_dir}"
    TIMEOUT 60
    OUTPUT_VARIABLE kestrane_suites_listed
    ERROR_VARIABLE kestrane_suites_error
    RESULT_VARIABLE kestrane_suites_rc)
  if(NOT kestrane_suites_rc EQUAL 0)
    message(FATAL_ERROR "${kestrane_suites_exe} --gtest_list_tests failed (${kestrane_suites_rc}):\n"
      "${kestrane_suites_error}")
  endif()
  # A suite's line is its name and a dot at the start of a line (a typed suite's comment may
  # follow); its tests are the indented lines below it.
  string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." kestrane_suites_found "${kestrane_suites_listed}")
  set(kestrane_suites_names "")
  foreach(s IN LISTS kestrane_suites_found)
    string(STRIP "${s}" s)
    string(REGEX REPLACE "\\.$" "" s "${s}")
    string(APPEND kestrane_suites_names "${s}\n")
  endforeach()
  file(WRITE "${kestrane_suites_file}" "${kestrane_suites_names}")
endif()

file(STRINGS "${kestrane_suites_file}" kestrane_suites_names)
foreach(s IN LISTS kestrane_suites_names)
  add_test("${kestrane_suites_prefix}.${s}" "${kestrane_suites_exe}" "--gtest_filter=${s}.*")
  set_tests_properties("${kestrane_suites_prefix}.${s}" PROPERTIES WORKING_DIRECTORY "${kestrane_suites_dir}" ${kestrane_suites_props})
endforeach()

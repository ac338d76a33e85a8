# Included by CTest after the tests are defined, before it orders them: a parallel run starts its
# costliest tests first, and CTest learns each test's cost from the runs it has timed (the build's
# Testing/Temporary/CTestCostData.txt). A build that has run no test yet would start them in the
# order they are declared, and a test of minutes declared late ends the run on its own; so:
# - each test named in the seed that the cost data does not name gets the cost it had there;
# - a test of the lists in KESTROVIA_COST_UNMEASURED_LISTS (the suites that boot guests) that
#   neither the cost data nor the seed names gets KESTROVIA_COST_UNMEASURED, so that a new guest
#   test still starts before the quick ones.
# A COST set here would hide CTest's own figures, so none is set on a test that the data names.
# Set before including: KESTROVIA_COST_SEED (lines "SECONDS NAME", '#' comments),
# KESTROVIA_COST_DATA (CTest's cost data file), KESTROVIA_COST_UNMEASURED_LISTS (names of the
# variables that hold a suite's tests) and KESTROVIA_COST_UNMEASURED (seconds).

set(measured)
if(EXISTS "${KESTROVIA_COST_DATA}")
  # Lines "NAME RUNS SECONDS", then "---" and the tests that failed last.
  file(STRINGS "${KESTROVIA_COST_DATA}" data_lines)
  foreach(line IN LISTS data_lines)
    if(line STREQUAL "---")
      break()
    endif()
    if(line MATCHES "^([^ ]+) [0-9]+ [^ ]+$")
      list(APPEND measured "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

# The data names only the tests that have run in this build: after a run of a few (ctest -R),
# the seed still stands in for every other.
file(STRINGS "${KESTROVIA_COST_SEED}" seed_lines REGEX "^[0-9]")
set(seeded)
foreach(line IN LISTS seed_lines)
  if(line MATCHES "^([0-9.]+) ([^ ]+)$")
    list(FIND measured "${CMAKE_MATCH_2}" index)
    if(index EQUAL -1)
      set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST "${CMAKE_MATCH_1}")
      list(APPEND seeded "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(APPEND measured ${seeded})

foreach(list_name IN LISTS KESTROVIA_COST_UNMEASURED_LISTS)
  foreach(test IN LISTS ${list_name})
    # (list(FIND): CTest reads this with the policies of old, which know no IN_LIST.)
    list(FIND measured "${test}" index)
    if(index EQUAL -1)
      set_tests_properties("${test}" PROPERTIES COST "${KESTROVIA_COST_UNMEASURED}")
    endif()
  endforeach()
endforeach()

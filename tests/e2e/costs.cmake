# Gives the end-to-end tests the costs their test programs declare
# (cost.h), read by ctest after the discovered tests. A test program writes
# its costs when it is built, as vmc_e2e_cost lines of its gtest names; a
# program not built yet gives none.
macro(vmc_e2e_cost name seconds)
  set("vmc_e2e_cost.${name}" ${seconds})
endmacro()

function(vmc_e2e_costs target costs_file)
  if(NOT EXISTS "${costs_file}")
    return()
  endif()
  include("${costs_file}")
  # ctest's name is the gtest name after "e2e.", with the case's value
  # after it for a table of cases.
  foreach(test IN LISTS ${target}_TESTS)
    string(REGEX REPLACE "^e2e\\.|  # GetParam\\(\\) = .*$" "" name "${test}")
    if(DEFINED "vmc_e2e_cost.${name}")
      set_tests_properties("${test}" PROPERTIES COST "${vmc_e2e_cost.${name}}")
    endif()
  endforeach()
endfunction()

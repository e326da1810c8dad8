# cendra_e2e_test(<name> SCRIPT <file.py> [ENV <k=v>...])
# One end-to-end test: a python unittest script run by the system python3 with this folder's
# harness module (cendra_e2e) on its path and the built programs named in its environment.
set(CENDRA_E2E_HARNESS_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(cendra_e2e_test name)
  cmake_parse_arguments(ARG "" "SCRIPT" "ENV" ${ARGN})
  if(CENDRA_ONLY_LABEL AND NOT CENDRA_ONLY_LABEL STREQUAL "e2e")
    return()
  endif()
  get_filename_component(script "${ARG_SCRIPT}" ABSOLUTE)
  add_test(NAME ${name} COMMAND /usr/bin/python3 "${script}")
  set(env "PYTHONPATH=${CENDRA_E2E_HARNESS_DIR}" "PYTHONDONTWRITEBYTECODE=1"
          "CENDRA_OS_UPDATE=$<TARGET_FILE:cendra-os-update>"
          ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 300 ENVIRONMENT "${env}")
endfunction()

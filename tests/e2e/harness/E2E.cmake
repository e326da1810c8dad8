# cendra_e2e_test(<name> SCRIPT <file.py> [ENV <k=v>...])
# One end-to-end test: a python unittest script run by the system python3 with this folder's
# harness module (cendra_e2e) on its path and the built programs and the embedded OS image named in
# its environment.
# A property rather than a variable, so that scripts in other folders find the harness too.
set_property(GLOBAL PROPERTY CENDRA_E2E_HARNESS_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(cendra_e2e_test name)
  cmake_parse_arguments(ARG "" "SCRIPT" "ENV" ${ARGN})
  if(CENDRA_ONLY_LABEL AND NOT CENDRA_ONLY_LABEL STREQUAL "e2e")
    return()
  endif()
  get_filename_component(script "${ARG_SCRIPT}" ABSOLUTE)
  add_test(NAME ${name} COMMAND /usr/bin/python3 "${script}")
  get_property(harness GLOBAL PROPERTY CENDRA_E2E_HARNESS_DIR)
  get_property(os_image GLOBAL PROPERTY CENDRA_OS_IMAGE_FILE)
  set(env "PYTHONPATH=${harness}" "PYTHONDONTWRITEBYTECODE=1"
          "CENDRA_OS_UPDATE=$<TARGET_FILE:cendra-os-update>"
          "CENDRA_SIM=$<TARGET_FILE:cendra-sim>"
          "CENDRA_OS_IMAGE_FILE=${os_image}"
          ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 300 ENVIRONMENT "${env}")
endfunction()

# cendra_umockdev_preload(<variable>)
# The LD_PRELOAD under which the updater sees the simulator's emulated USB bus (umockdev's preload
# library); under AddressSanitizer the sanitizer's runtime must come first.
function(cendra_umockdev_preload variable)
  set(preload "libumockdev-preload.so.0")
  if(CENDRA_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(preload "${asan}:${preload}")
  endif()
  set(${variable} "${preload}" PARENT_SCOPE)
endfunction()

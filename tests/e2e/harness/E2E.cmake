# cendra_e2e_test(<name> SCRIPT <file.py> [PYTHONPATH <dir>...] [ENV <k=v>...])
# One end-to-end test: a python unittest script (cendra_python_test) with this folder's harness
# module (cendra_e2e) on its path and the built programs and the embedded OS image named in its
# environment.
# A property rather than a variable, so that scripts in other folders find the harness too.
set_property(GLOBAL PROPERTY CENDRA_E2E_HARNESS_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(cendra_e2e_test name)
  cmake_parse_arguments(ARG "" "SCRIPT" "PYTHONPATH;ENV" ${ARGN})
  get_property(harness GLOBAL PROPERTY CENDRA_E2E_HARNESS_DIR)
  get_property(os_image GLOBAL PROPERTY CENDRA_OS_IMAGE_FILE)
  cendra_python_test(${name} SCRIPT "${ARG_SCRIPT}" LABELS e2e
    PYTHONPATH "${harness}" ${ARG_PYTHONPATH}
    ENV "CENDRA_OS_UPDATE=$<TARGET_FILE:cendra-os-update>"
        "CENDRA_SIM=$<TARGET_FILE:cendra-sim>"
        "CENDRA_OS_IMAGE_FILE=${os_image}"
        ${ARG_ENV})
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

# cendra_library(<name> DIRS <dir>... LIBS <lib>...)
# A static library made of every .cpp and .S in the given folders (relative to the current one).
function(cendra_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources "")
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp"
         "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.S")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# The exit code by which a test program says that it skipped, so that CTest shows it as skipped
# rather than passed: tests/support/SkipExit.h for GoogleTest programs,
# tests/support/cendra_unittest.py for Python ones.
set(CENDRA_SKIP_EXIT_CODE 77)

# Every test runs in the C locale, in which the program's texts are the English they are written in
# (tests compare them); a test that wants another language says so in its ENV, which comes after.
set(CENDRA_TEST_LOCALE "LC_ALL=C" "LANGUAGE=")

# cendra_test(<name> SOURCES <file>... LIBS <lib>... LABELS <label>... [ENV <k=v>...] [TIMEOUT s])
# One GoogleTest executable, registered with CTest as one test. Its main is cendra_gtest_main's or
# its own, which ends with Test::ExitCode (tests/support/SkipExit.h); GoogleTest's own main would
# report skips as passes.
function(cendra_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(CENDRA_ONLY_LABEL AND NOT CENDRA_ONLY_LABEL IN_LIST ARG_LABELS)
    return()
  endif()
  if("GTest::gtest_main" IN_LIST ARG_LIBS)
    message(FATAL_ERROR "cendra_test(${name}): link cendra_gtest_main, not GTest::gtest_main")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       SKIP_RETURN_CODE ${CENDRA_SKIP_EXIT_CODE})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${CENDRA_TEST_LOCALE};${ARG_ENV}")
endfunction()

# cendra_python_test(<name> SCRIPT <file.py> LABELS <label>... [ARGS <arg>...]
#                    [PYTHONPATH <dir>...] [ENV <k=v>...] [TIMEOUT s])
# One test script run by the system python3, with tests/support on its path: its cendra_unittest
# runs the script's tests and reports skips to CTest as skips.
function(cendra_python_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT" "LABELS;ARGS;PYTHONPATH;ENV" ${ARGN})
  if(CENDRA_ONLY_LABEL AND NOT CENDRA_ONLY_LABEL IN_LIST ARG_LABELS)
    return()
  endif()
  if(ARG_ENV MATCHES "(^|;)PYTHONPATH=")
    message(FATAL_ERROR "cendra_python_test(${name}): give PYTHONPATH <dir>..., not in ENV")
  endif()
  get_filename_component(script "${ARG_SCRIPT}" ABSOLUTE)
  add_test(NAME ${name} COMMAND /usr/bin/python3 "${script}" ${ARG_ARGS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  list(PREPEND ARG_PYTHONPATH "${PROJECT_SOURCE_DIR}/tests/support")
  list(JOIN ARG_PYTHONPATH ":" path)
  set(env ${CENDRA_TEST_LOCALE} "PYTHONPATH=${path}" "PYTHONDONTWRITEBYTECODE=1" ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       SKIP_RETURN_CODE ${CENDRA_SKIP_EXIT_CODE} ENVIRONMENT "${env}")
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(cendra_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# cendra_fuzzer(<name> SOURCES <file>... LIBS <lib>... MAX_LEN bytes [SECONDS n] [CORPUS dir...])
# A libFuzzer target; CTest runs it briefly over its corpus folders (seeds kept in the repo first,
# then any made by the build). MAX_LEN is the largest input it explores: the whole of what its
# reader can be given.
function(cendra_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS;MAX_LEN" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    message(FATAL_ERROR "cendra_fuzzer(${name}): MAX_LEN is needed")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  set(dirs "${work}")
  foreach(corpus IN LISTS ARG_CORPUS)
    string(APPEND dirs " ${corpus}")
  endforeach()
  add_test(NAME ${name}
           COMMAND sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -max_len=${ARG_MAX_LEN} -print_final_stats=1 ${dirs}"
                   $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

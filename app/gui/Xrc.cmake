# cendra_xrc_files(<target> DIR <folder>)
# Compiles <folder>/gui.xrc and the files it names with the toolkit's XRC compiler into an object
# library that defines GuiXrcFiles() and kGuiLayoutName (app/gui/GuiFiles.h). The compiler names
# each file "XRC_resource/<its output's name>$<the file's path with / as _>", so it runs inside the
# folder on ./gui.xrc with the output gui.cpp: the layout becomes "XRC_resource/gui.cpp$._gui.xrc".
find_program(WXRC wxrc REQUIRED)

function(cendra_xrc_files target)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/XrcTable.cmake")
  file(MAKE_DIRECTORY "${out}")
  add_custom_command(
    OUTPUT "${out}/GuiFiles.cpp"
    COMMAND ${WXRC} -c -o "${out}/gui.cpp" ./gui.xrc
    COMMAND ${CMAKE_COMMAND} -DWXRC_OUTPUT=${out}/gui.cpp -DTABLE=${out}/GuiFiles.cpp
            -P "${script}"
    WORKING_DIRECTORY "${ARG_DIR}"
    DEPENDS "${ARG_DIR}/gui.xrc" "${ARG_DIR}/logo.png" "${script}"
    COMMENT "Compiling the layout in ${ARG_DIR}"
    VERBATIM)
  add_library(${target} OBJECT "${out}/GuiFiles.cpp")
endfunction()

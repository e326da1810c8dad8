# Run by cendra_xrc_files: keeps the data arrays of the XRC compiler's output and replaces its
# registration function with a table, so that the window registers the files itself.
#   -DWXRC_OUTPUT=<the compiler's gui.cpp> -DTABLE=<the source to write>
file(READ "${WXRC_OUTPUT}" source)
string(FIND "${source}" "static size_t xml_res_size_" begin)
string(FIND "${source}" "void InitXmlResource()" end)
if(begin EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "${WXRC_OUTPUT}: not the XRC compiler output this build knows")
endif()
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${source}" ${begin} ${length} arrays)

set(add_pattern "XRC_ADD_FILE\\(wxT\\((\"[^\"]*\")\\), (xml_res_file_[0-9]+), (xml_res_size_[0-9]+), wxT\\((\"[^\"]*\")\\)\\)")
string(REGEX MATCHALL "${add_pattern}" adds "${source}")
set(rows "")
foreach(add IN LISTS adds)
  string(REGEX REPLACE "${add_pattern}" "        {\\1, \\2, \\3, \\4},\n" row "${add}")
  string(APPEND rows "${row}")
endforeach()
string(REGEX MATCH "Load\\(wxT\\(\"memory:([^\"]*)\"\\)\\)" load "${source}")
set(layout "${CMAKE_MATCH_1}")
if(layout STREQUAL "" OR rows STREQUAL "")
  message(FATAL_ERROR "${WXRC_OUTPUT}: no files or no layout found")
endif()

file(WRITE "${TABLE}" "// Generated from the XRC compiler's output at build time; the arrays are its own.
#include \"app/gui/GuiFiles.h\"

#include <cstddef>

using std::size_t;

${arrays}extern const char kGuiLayoutName[] = \"${layout}\";

std::span<const XrcFile> GuiXrcFiles()
{
    static const XrcFile files[] = {
${rows}    };
    return files;
}
")

#pragma once

#include <cstddef>
#include <span>

// One file of the layout "gui", embedded by the toolkit's XRC compiler, under the name by which the
// toolkit's in-memory file system is to carry it.
struct XrcFile
{
    const char* name;
    const unsigned char* data;
    std::size_t size;
    const char* mimeType;
};

// The layout document and the logo that it shows, compiled from app/gui at build time. The table is
// linked into the program as a separate object so that a test can link a variant of the layout.
std::span<const XrcFile> GuiXrcFiles();

// The in-memory name of the layout document among those files.
extern const char kGuiLayoutName[];

#pragma once

#include "engine/UpdateEngine.h"

#include <cstdint>
#include <string>
#include <wx/string.h>

// What cendra-update learned of one connected instrument, and what became of it.
struct InstrumentRecord
{
    enum Outcome
    {
        NotTried = 0,
        Listed = 1,  // its versions were read
        Updated = 2, // it came back with the carried image's version and build
        Failed = 3,  // the update, or the reading of its versions, did not complete
        Busy = 4,    // another program holds it
    };

    int slot = -1;
    // As its serial number string descriptor holds it, one byte per character; empty while busy.
    std::string serial;
    wxString product;
    bool busy = false;
    std::uint32_t imageKind = 0;
    std::uint32_t hardwareVersion = 0;
    // OS version and build from the capability query, before any update.
    std::uint32_t osVersion = CUpdateEngine::kUnknown;
    std::uint32_t osBuild = CUpdateEngine::kUnknown;
    bool versionsRead = false;
    CUpdateEngine::ImageVersion versions[CUpdateEngine::kImageKinds];
    Outcome outcome = NotTried;
    wxString message; // the last text heard for it
};

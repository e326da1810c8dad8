#pragma once

#include <cstdint>
#include <wx/string.h>

// The version text that the USB driver recorded when it was installed, up to its first zero
// character and at most as long as the driver writes it. A key or value that is missing or cannot
// be read gives the empty text, which reads as version 0: older than any driver.
wxString ReadRecordedDriverVersion();

// The oldest driver version that this program works with.
inline constexpr char kRequiredDriverVersion[] = "3.02_4";

// A USB driver version as the driver records it, such as "3.02_4". The part before the first "_"
// is read as a decimal number and kept times 100, truncated toward zero; the part after it is read
// as a base-10 integer. Each part is read the way the C library reads a number, in the C locale
// whatever the user's: leading white space is skipped, the longest number at the start is taken
// and what follows it is ignored. A part that holds no number, or whose value (for the first part,
// times 100) does not fit a signed 32-bit integer, counts as 0, as does a missing "_" part. The
// product is taken in double precision, so 1.15 gives 114 and 4.35 gives 434.
class CDriverVersion
{
public:
    explicit CDriverVersion(const wxString& text);

    // True for the same version as required or a newer one: a greater number, or the same number
    // and at least the same revision.
    bool IsAtLeast(const CDriverVersion& required) const;

    std::int32_t number = 0;
    std::int32_t revision = 0;
};

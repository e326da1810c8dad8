#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace Platform::Windows
{

// The layers above compare errno values (EACCES: another application holds the device; ENODEV:
// the device has gone; ECANCELED, ETIMEDOUT ...), so every failure of the system leaves this layer
// as one int that is both:
// - a Win32 error named in the mapping table becomes its errno value, and SystemErrorText of that
//   value is the system's text of the first Win32 error that the table maps to it;
// - any other Win32 error is lifted above every errno value (kLifted + code, or the code itself
//   when its top bit is set, as SetupAPI's are), so that it compares equal to none of them and
//   SystemErrorText gives the system's text of exactly that code.
inline constexpr int kLifted = 0x10000;

struct ErrorMapping
{
    std::uint32_t win32;
    int portable;
};

// The mapping table, in the order in which it is searched.
std::span<const ErrorMapping> ErrorMappings();

// The layer's error for a Win32 error code; 0 for 0.
int PortableError(std::uint32_t win32);

// The layer's error for the calling thread's last Win32 error.
int LastError();

// The Win32 error whose text stands for an error that the layer answered: the lifted code itself,
// or the first one that the table maps to the errno value; nullopt when the table maps none to it.
std::optional<std::uint32_t> SystemCodeOf(int error);

} // namespace Platform::Windows

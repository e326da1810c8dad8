#pragma once

#include <utility>
#include <windows.h>

namespace Platform::Windows
{

// Owns one object of the system (a handle, a key, a device set, a window) and gives it back to the
// system in exactly one place: Reset, which the destructor calls. Traits name the value's type,
// the value that stands for none, and how one is given back:
//   struct Traits { using Value = ...; static Value None(); static bool IsValid(Value);
//                   static void Close(Value); };
template <typename Traits>
class COwned
{
public:
    using Value = typename Traits::Value;

    COwned() = default;
    explicit COwned(Value value) : m_value(value) {}
    COwned(COwned&& other) noexcept : m_value(std::exchange(other.m_value, Traits::None())) {}
    COwned& operator=(COwned&& other) noexcept
    {
        if (this != &other)
        {
            Reset(std::exchange(other.m_value, Traits::None()));
        }
        return *this;
    }
    ~COwned() { Reset(); }
    COwned(const COwned&) = delete;
    COwned& operator=(const COwned&) = delete;

    Value Get() const { return m_value; }
    explicit operator bool() const { return Traits::IsValid(m_value); }
    void Reset(Value value = Traits::None())
    {
        if (Traits::IsValid(m_value))
        {
            Traits::Close(m_value);
        }
        m_value = value;
    }

private:
    Value m_value = Traits::None();
};

// A kernel object: file, event, process, completion port. The system answers a failure with null
// from some calls and with INVALID_HANDLE_VALUE from others; neither is owned.
struct KernelHandleTraits
{
    using Value = HANDLE;
    static Value None() { return nullptr; }
    static bool IsValid(Value value) { return value && value != INVALID_HANDLE_VALUE; }
    static void Close(Value value) { ::CloseHandle(value); }
};
using CUniqueHandle = COwned<KernelHandleTraits>;

} // namespace Platform::Windows

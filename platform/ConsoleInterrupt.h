#pragma once

#include <functional>
#include <memory>

namespace Platform
{

// Ctrl-C at the console, taken over from the system's default (which ends the program) for as
// long as the object lives. Each press calls onInterrupt on a thread of the platform layer, never
// in the signal handler itself; the call may only post work to the GUI thread. At most one object
// at a time. On Windows the presses are those that SetConsoleCtrlHandler hears (CTRL_C_EVENT and
// CTRL_BREAK_EVENT).
class CConsoleInterrupt
{
public:
    explicit CConsoleInterrupt(std::function<void()> onInterrupt);
    // Gives Ctrl-C back to the system's default once the thread has ended.
    ~CConsoleInterrupt();

    CConsoleInterrupt(const CConsoleInterrupt&) = delete;
    CConsoleInterrupt& operator=(const CConsoleInterrupt&) = delete;

    // False when the system refused: Ctrl-C then keeps its default.
    bool IsActive() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Platform

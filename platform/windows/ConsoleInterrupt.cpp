/*
 * Turns Ctrl+C and Ctrl+Break into calls of onInterrupt on a thread of its own. The system's
 * handler only writes a byte to a pipe, and the reader thread makes one call for each such byte
 * until it reads kStop. If the pipe or the handler cannot be set up, the object stays inactive and
 * the keys keep their usual effect.
 */
#include "platform/ConsoleInterrupt.h"

#include "platform/windows/Owned.h"

#include <atomic>
#include <thread>
#include <windows.h>

namespace Platform
{

namespace
{

constexpr char kPressed = 'i';
constexpr char kStop = 'q';

// The pipe's write end, for the handler, which the system calls on a thread of its own.
std::atomic<HANDLE> g_writeEnd{nullptr};

BOOL WINAPI OnControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
    {
        // FALSE passes the event on to the next handler, in the end the system's default one.
        return FALSE;
    }
    const HANDLE pipe = g_writeEnd.load();
    if (pipe == nullptr)
    {
        return FALSE;
    }
    const char byte = kPressed;
    DWORD written = 0;
    ::WriteFile(pipe, &byte, 1, &written, nullptr);
    return TRUE;
}

} // namespace

struct CConsoleInterrupt::Impl
{
    Windows::CUniqueHandle readEnd;
    Windows::CUniqueHandle writeEnd;
    bool active = false;
    std::thread reader;
};

CConsoleInterrupt::CConsoleInterrupt(std::function<void()> onInterrupt)
    : m_impl(std::make_unique<Impl>())
{
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0))
    {
        return;
    }
    m_impl->readEnd.Reset(readEnd);
    m_impl->writeEnd.Reset(writeEnd);
    // Set before the handler is registered, so that its first call already finds the pipe.
    g_writeEnd = writeEnd;
    if (!::SetConsoleCtrlHandler(OnControl, TRUE))
    {
        g_writeEnd = nullptr;
        return;
    }
    m_impl->active = true;
    m_impl->reader = std::thread(
        [readEnd, onInterrupt = std::move(onInterrupt)]
        {
            char byte = 0;
            DWORD got = 0;
            while (::ReadFile(readEnd, &byte, 1, &got, nullptr) && got == 1 && byte != kStop)
            {
                onInterrupt();
            }
        });
}

// Presses already in the pipe come before kStop, so "i", "i", "q" still makes two calls before the
// join returns. It must not run inside onInterrupt, as the reader would then join itself.
CConsoleInterrupt::~CConsoleInterrupt()
{
    if (!m_impl->active)
    {
        return;
    }
    ::SetConsoleCtrlHandler(OnControl, FALSE);
    g_writeEnd = nullptr;
    const char byte = kStop;
    DWORD written = 0;
    ::WriteFile(m_impl->writeEnd.Get(), &byte, 1, &written, nullptr);
    m_impl->reader.join();
}

bool CConsoleInterrupt::IsActive() const
{
    return m_impl->active;
}

} // namespace Platform

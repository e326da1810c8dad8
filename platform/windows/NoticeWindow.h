#pragma once

#include "platform/Locking.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <windows.h>

namespace Platform::Windows
{

// The process's hidden window, of the class "USBEventWindow": a top-level window that is never
// shown, so that the system's broadcasts reach it (WM_DEVICECHANGE, WM_POWERBROADCAST; a
// message-only window would get none). A thread of its own makes it and runs its messages; the
// device-change watch and the power notices listen to it. It lives while one of them holds it.
class CNoticeWindow
{
public:
    // Called on the window's thread, never two at a time, for every WM_DEVICECHANGE and
    // WM_POWERBROADCAST; lParam is valid for the call only.
    using Listener = std::function<void(UINT message, WPARAM wParam, LPARAM lParam)>;

    // The window, made on first use: 0, or the system's error.
    static int Acquire(std::shared_ptr<CNoticeWindow>& window);

    // Ends the window's thread, which destroys the window.
    ~CNoticeWindow();
    CNoticeWindow(const CNoticeWindow&) = delete;
    CNoticeWindow& operator=(const CNoticeWindow&) = delete;

    HWND Handle() const { return m_window; }

    // From now on the listener hears every notice; the answer names it for Remove.
    std::uint64_t Add(Listener listener) EXCLUDES(m_mutex);
    // Once it returns, the listener is not running and is not called again. Not from a listener.
    void Remove(std::uint64_t id) EXCLUDES(m_mutex);

private:
    CNoticeWindow() = default;
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The thread: makes the window, answers `made` with 0 or the error, runs its messages.
    void Run(std::function<void(int)> made);
    void Notify(UINT message, WPARAM wParam, LPARAM lParam) EXCLUDES(m_mutex);

    // Set by the window's thread before Acquire returns, and not changed after.
    HWND m_window = nullptr;
    DWORD m_threadId = 0;
    // Only a window that is ending takes kEndMessage as the end of its messages.
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
    CMutex m_mutex;
    std::map<std::uint64_t, Listener> m_listeners GUARDED_BY(m_mutex);
    std::uint64_t m_nextId GUARDED_BY(m_mutex) = 1;
};

// One listener of the hidden window, from Subscribe until it is destroyed: then the listener is
// not running and is not called again.
class CNoticeSubscription
{
public:
    CNoticeSubscription() = default;
    ~CNoticeSubscription();
    CNoticeSubscription(const CNoticeSubscription&) = delete;
    CNoticeSubscription& operator=(const CNoticeSubscription&) = delete;

    // Takes the window (made on first use) and adds the listener: 0, or the system's error.
    int Subscribe(CNoticeWindow::Listener listener);
    bool Subscribed() const { return static_cast<bool>(m_window); }
    HWND Window() const { return m_window ? m_window->Handle() : nullptr; }

private:
    std::shared_ptr<CNoticeWindow> m_window;
    std::uint64_t m_id = 0;
};

} // namespace Platform::Windows

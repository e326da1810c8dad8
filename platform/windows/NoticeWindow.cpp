#include "platform/windows/NoticeWindow.h"

#include "platform/windows/Owned.h"
#include "platform/windows/Win32Errors.h"

#include <future>
#include <system_error>

namespace Platform::Windows
{

namespace
{

constexpr const wchar_t* kClassName = L"USBEventWindow";
constexpr UINT kEndMessage = WM_APP;

// A window, destroyed on the thread that made it (the system allows no other).
struct WindowTraits
{
    using Value = HWND;
    static Value None() { return nullptr; }
    static bool IsValid(Value value) { return value != nullptr; }
    static void Close(Value value) { ::DestroyWindow(value); }
};

// The window class, registered on first use and given back when the process ends.
class CWindowClass
{
public:
    explicit CWindowClass(WNDPROC procedure) : m_instance(::GetModuleHandleW(nullptr))
    {
        WNDCLASSW description{};
        description.style = CS_HREDRAW | CS_VREDRAW;
        description.lpfnWndProc = procedure;
        description.hInstance = m_instance;
        description.lpszClassName = kClassName;
        m_atom = ::RegisterClassW(&description);
        m_error = m_atom ? 0 : LastError();
    }
    ~CWindowClass()
    {
        if (m_atom)
        {
            ::UnregisterClassW(kClassName, m_instance);
        }
    }
    CWindowClass(const CWindowClass&) = delete;
    CWindowClass& operator=(const CWindowClass&) = delete;

    int Error() const { return m_error; }
    HINSTANCE Instance() const { return m_instance; }

private:
    HINSTANCE m_instance;
    ATOM m_atom = 0;
    int m_error = 0;
};

const CWindowClass& WindowClass(WNDPROC procedure)
{
    static const CWindowClass registered(procedure);
    return registered;
}

} // namespace

int CNoticeWindow::Acquire(std::shared_ptr<CNoticeWindow>& window)
{
    static CMutex s_mutex;
    static std::weak_ptr<CNoticeWindow> s_current;
    CLock lock(s_mutex);
    if (auto existing = s_current.lock())
    {
        window = std::move(existing);
        return 0;
    }
    if (const int error = WindowClass(&CNoticeWindow::WindowProc).Error())
    {
        return error;
    }
    std::shared_ptr<CNoticeWindow> made(new CNoticeWindow());
    std::promise<int> creation;
    std::future<int> created = creation.get_future();
    try
    {
        made->m_thread = std::thread(&CNoticeWindow::Run, made.get(),
                                     [&creation](int error) { creation.set_value(error); });
    }
    catch (const std::system_error& error)
    {
        return error.code().value();
    }
    if (const int error = created.get())
    {
        return error;
    }
    s_current = made;
    window = std::move(made);
    return 0;
}

CNoticeWindow::~CNoticeWindow()
{
    if (m_window)
    {
        m_ending = true;
        if (!::PostMessageW(m_window, kEndMessage, 0, 0))
        {
            ::PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        }
    }
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

std::uint64_t CNoticeWindow::Add(Listener listener)
{
    CLock lock(m_mutex);
    const std::uint64_t id = m_nextId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void CNoticeWindow::Remove(std::uint64_t id)
{
    CLock lock(m_mutex);
    m_listeners.erase(id);
}

void CNoticeWindow::Notify(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Held while the listeners run, so that Remove waits for a listener that is running.
    CLock lock(m_mutex);
    for (const auto& [id, listener] : m_listeners)
    {
        listener(message, wParam, lParam);
    }
}

void CNoticeWindow::Run(std::function<void(int)> made)
{
    const CWindowClass& windowClass = WindowClass(&CNoticeWindow::WindowProc);
    const HWND handle =
        ::CreateWindowExW(0, kClassName, L"NULL", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                          200, 150, nullptr, nullptr, windowClass.Instance(), this);
    if (!handle)
    {
        made(LastError());
        return;
    }
    const COwned<WindowTraits> window(handle);
    m_window = handle;
    m_threadId = ::GetCurrentThreadId();
    made(0);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        ::DispatchMessageW(&message);
    }
}

CNoticeSubscription::~CNoticeSubscription()
{
    if (m_window)
    {
        m_window->Remove(m_id);
    }
}

int CNoticeSubscription::Subscribe(CNoticeWindow::Listener listener)
{
    std::shared_ptr<CNoticeWindow> window;
    if (const int error = CNoticeWindow::Acquire(window))
    {
        return error;
    }
    m_id = window->Add(std::move(listener));
    m_window = std::move(window);
    return 0;
}

LRESULT CALLBACK CNoticeWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
    {
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* self = reinterpret_cast<CNoticeWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message)
    {
    case WM_DEVICECHANGE:
    case WM_POWERBROADCAST:
        if (self)
        {
            self->Notify(message, wParam, lParam);
        }
        // Handled, and nothing is refused: a removal or a suspend that asks may go ahead.
        return TRUE;
    case WM_CLOSE:
        // The window ends with its owner, not when another program asks.
        return 0;
    case kEndMessage:
        if (self && self->m_ending)
        {
            ::PostQuitMessage(0);
            return 0;
        }
        break;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

} // namespace Platform::Windows

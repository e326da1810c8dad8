#pragma once

#include <atomic>
#include <memory>
#include <thread>

struct libusb_context;

namespace Platform::Linux::Usb
{

// The process's libusb context and the one thread that handles its events: every transfer of
// every USB device handle completes on that thread. Shared by the open USB handles and the
// device-change watch; started on first use, stopped when the last user lets go.
class CUsbService
{
public:
    // The running service. Answers 0, or the errno value for a context that cannot be made (no
    // USB on this machine) or a thread that cannot start.
    static int Acquire(std::shared_ptr<CUsbService>& service);

    CUsbService() = default;
    // Stops and joins the event thread, then ends the context. Never run on the event thread:
    // only handles and watches hold references, and they drop them on their owners' threads.
    ~CUsbService();
    CUsbService(const CUsbService&) = delete;
    CUsbService& operator=(const CUsbService&) = delete;

    libusb_context* Context() const { return m_context; }
    bool OnEventThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    int Start();
    void Run();

    libusb_context* m_context = nullptr;
    std::atomic<int> m_stop{0};
    std::thread m_thread;
};

} // namespace Platform::Linux::Usb

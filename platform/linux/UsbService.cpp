#include "platform/linux/UsbService.h"

#include "platform/Locking.h"
#include "platform/linux/UsbErrors.h"

#include <cerrno>
#include <libusb.h>
#include <system_error>

namespace Platform::Linux::Usb
{

namespace
{

CMutex g_runningMutex;
std::weak_ptr<CUsbService> g_running GUARDED_BY(g_runningMutex);

} // namespace

int CUsbService::Acquire(std::shared_ptr<CUsbService>& service)
{
    CLock lock(g_runningMutex);
    service = g_running.lock();
    if (service)
    {
        return 0;
    }
    auto fresh = std::make_shared<CUsbService>();
    if (const int error = fresh->Start())
    {
        return error;
    }
    g_running = fresh;
    service = std::move(fresh);
    return 0;
}

int CUsbService::Start()
{
    if (const int result = libusb_init(&m_context); result != LIBUSB_SUCCESS)
    {
        m_context = nullptr;
        return ErrorFromLibusb(result);
    }
    try
    {
        m_thread = std::thread(&CUsbService::Run, this);
    }
    catch (const std::system_error& error)
    {
        libusb_exit(m_context);
        m_context = nullptr;
        return error.code().value();
    }
    return 0;
}

CUsbService::~CUsbService()
{
    if (m_thread.joinable())
    {
        m_stop = 1;
        libusb_interrupt_event_handler(m_context);
        m_thread.join();
    }
    if (m_context)
    {
        libusb_exit(m_context);
    }
}

void CUsbService::Run()
{
    // Blocks in the context's poll with no time limit: libusb wakes it for completions, for its
    // own timers (the control transfers' limits) and for the interrupt that stops it.
    while (!m_stop)
    {
        libusb_handle_events_completed(m_context, reinterpret_cast<int*>(&m_stop));
    }
}

} // namespace Platform::Linux::Usb

#include "platform/DeviceHandle.h"

#include "platform/common/DeviceOperations.h"

namespace Platform
{

int CDeviceHandle::Open(const std::string& path, DeviceAccess access,
                        std::unique_ptr<CDeviceHandle>& handle)
{
    handle.reset();
    std::shared_ptr<IOperations> operations;
    if (const int error = OpenDeviceOperations(path, access, operations))
    {
        return error;
    }
    handle.reset(new CDeviceHandle(std::move(operations)));
    return 0;
}

CDeviceHandle::CDeviceHandle(std::shared_ptr<IOperations> operations)
    : m_operations(std::move(operations))
{
}

CDeviceHandle::~CDeviceHandle()
{
    Close();
}

int CDeviceHandle::IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, std::size_t& returned)
{
    returned = 0;
    return m_operations->IoControl(code, input, output, returned);
}

int CDeviceHandle::ReadAsync(std::span<std::uint8_t> buffer)
{
    return m_operations->ReadAsync(buffer);
}

int CDeviceHandle::WriteAsync(std::span<const std::uint8_t> data)
{
    return m_operations->WriteAsync(data);
}

int CDeviceHandle::Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait)
{
    return m_operations->Result(which, bytes, wait);
}

void CDeviceHandle::Cancel()
{
    m_operations->Cancel();
}

void CDeviceHandle::Close()
{
    m_operations->Close();
}

} // namespace Platform

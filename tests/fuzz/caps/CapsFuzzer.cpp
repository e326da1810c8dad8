// Feeds the capability query whatever a device might answer: each I/O control takes its answer
// from the input (a status byte, a length byte, then that many bytes), so every sequence of short,
// long, failed and garbled answers is tried against the query's bounded buffers.
#include "usb/DeviceCapabilities.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

using namespace Kelm::USB;

class CInputDevice : public IControlChannel
{
public:
    CInputDevice(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    int IoControl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> output,
                  std::size_t& returned) override
    {
        ++calls;
        returned = 0;
        const std::uint8_t status = Take();
        if (status % 4 == 3)
        {
            return status;
        }
        const std::size_t length = Take();
        const std::size_t available = std::min({length, output.size(), m_size - m_at});
        std::copy_n(m_data + m_at, available, output.begin());
        m_at += std::min(length, m_size - m_at);
        returned = available;
        return 0;
    }

    int calls = 0;

private:
    std::uint8_t Take() { return m_at < m_size ? m_data[m_at++] : 0; }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const auto defaults =
        FindInterfaceClass(kInterfaceClassGuids[data[0] % kInterfaceClassGuids.size()]);
    CInputDevice device(data + 1, size - 1);
    CDeviceCapabilities record(7);
    const CapsResult result = DescribeDevice(device, *defaults, record);
    const bool sane =
        (result == CapsResult::Supported || result == CapsResult::NotSupported) &&
        record.slot == 7 && record.deviceInfo.size() <= 255 && record.manufacturer.size() <= 127 &&
        record.product.size() <= 127 && record.serialNumber.size() <= 127 &&
        record.interfaceName.size() <= 127 &&
        (!record.legacyDriver || (device.calls == 1 && result == CapsResult::Supported));
    if (!sane)
    {
        std::abort();
    }
    return 0;
}

#include "platform/common/DeviceNodeHandler.h"

#include <algorithm>
#include <cerrno>

namespace Platform::Envelope
{

namespace
{

int Confirm(const FromHost& request, BulkOutTaking taking, const SendToHolder& send)
{
    if (taking.withheld)
    {
        return 0;
    }
    const auto written = static_cast<std::uint32_t>(request.data.size());
    return send(BulkOutDone(request.tag, taking.failure, taking.failure == 0 ? written : 0), {});
}

} // namespace

bool Serve(IDeviceNodeHandler& handler, std::span<const std::uint8_t> datagram,
           BulkOutTaking taking, const SendToHolder& send)
{
    FromHost request;
    if (!ReadFromHost(datagram, request))
    {
        return false;
    }
    if (request.type == kBulkOut)
    {
        if (Confirm(request, taking, send) != 0)
        {
            return false;
        }
        if (taking.failure == 0 && !taking.withheld)
        {
            handler.OnBulkOut(request.data);
        }
        return true;
    }
    std::vector<std::uint8_t> output;
    const std::optional<std::uint32_t> status =
        handler.OnControl(request.code, request.data, request.maxOutput, output);
    if (!status)
    {
        return true;
    }
    if (*status != 0)
    {
        output.clear();
    }
    output.resize(std::min<std::size_t>({output.size(), request.maxOutput, kMaxControlData}));
    return send(ControlAnswerHeader(request.tag, *status), output) == 0;
}

int ConfirmBulkOut(std::span<const std::uint8_t> datagram, BulkOutTaking taking,
                   const SendToHolder& send)
{
    FromHost request;
    if (!ReadFromHost(datagram, request) || request.type != kBulkOut)
    {
        return EPROTO;
    }
    return Confirm(request, taking, send);
}

} // namespace Platform::Envelope

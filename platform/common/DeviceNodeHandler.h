#pragma once

#include "platform/common/NodeEnvelope.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace Platform
{

// What a device does with the requests of the host that holds it. Every member is called on the
// server's thread, one at a time, in the order the requests arrived; a member that blocks holds
// up every later request (and the host waits at most 2 s for an I/O control's answer).
class IDeviceNodeHandler
{
public:
    virtual ~IDeviceNodeHandler() = default;

    // A host now holds the device. Called before the host learns that its open succeeded, so
    // that whatever is set up here is in place when the host's first request comes.
    virtual void OnOpen() {}
    // The holder has closed the device, or the device is leaving.
    virtual void OnClose() {}

    // An I/O control. Answers the status (0, or a positive errno value: EINVAL for an unknown
    // code, EPIPE for a control request the device does not know) and fills output; at most
    // maxOutput bytes of it are sent. std::nullopt sends no answer at all.
    virtual std::optional<std::uint32_t> OnControl(std::uint32_t code,
                                                   std::span<const std::uint8_t> input,
                                                   std::uint32_t maxOutput,
                                                   std::vector<std::uint8_t>& output) = 0;

    // One bulk OUT transfer. Its completion has already been sent to the host.
    virtual void OnBulkOut(std::span<const std::uint8_t> data) = 0;
};

namespace Envelope
{

// How a device-node server sends one datagram to its holder (header and body as one message):
// 0 or the error of the send.
using SendToHolder =
    std::function<int(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body)>;

// How bulk OUT transfers are taken at the moment: confirmed with this status (0: normally, and
// handed to the handler; else with 0 bytes and not handed on), or withheld (neither confirmed nor
// handed on, as by a device that has stopped taking them).
struct BulkOutTaking
{
    std::uint32_t failure = 0;
    bool withheld = false;
};

// The device's side of one datagram from its holder: an I/O control handed to the handler and
// answered, a bulk OUT transfer confirmed and then handed on. False when the datagram breaks the
// rules or an answer could not be sent: the server then drops the holder.
bool Serve(IDeviceNodeHandler& handler, std::span<const std::uint8_t> datagram,
           BulkOutTaking taking, const SendToHolder& send);

// The confirmation owed for one bulk OUT transfer (nothing while withheld); what the device sends
// for each W it has yet to read when it leaves. 0, EPROTO for a datagram that is no valid W, or
// the send's error.
int ConfirmBulkOut(std::span<const std::uint8_t> datagram, BulkOutTaking taking,
                   const SendToHolder& send);

} // namespace Envelope

} // namespace Platform

#pragma once

#include "protocol/ui/UIMessages.h"

#include <cstdint>

namespace Kelm::Protocol::UI
{

// What the display driver reports to its user, the image transfer driver. Called on the GUI
// thread from the driver's answer handlers, after the driver has changed its state, so the callee
// may issue its next request from inside the call.
class IUIFinish
{
public:
    // The answer to Begin has arrived; failed when its result was not 0.
    virtual void AfterUIBegin(bool failed) = 0;
    // The answer to End has arrived; failed when its result was not 0.
    virtual void AfterUIEnd(bool failed) = 0;
    // The answer to QueryInfo has arrived: on success count (0 to 8) elements of the display, on
    // failure count 0. elements stays valid as long as the driver.
    virtual void OnInfoRecevied(bool failed, std::uint32_t count,
                                const Tarn::Protocol::UI::DisplayElement* elements) = 0;
    virtual ~IUIFinish() = default;
};

} // namespace Kelm::Protocol::UI

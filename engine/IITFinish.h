#pragma once

// What the image transfer driver reports to the update engine when its work has ended. Called on
// the GUI thread from the driver's own handlers.
class IITFinish
{
public:
    // ok is true when the instrument has acknowledged the end of the transfer. A failed transfer is
    // reported to the progress sink by the driver itself and does not come here.
    virtual void ITProtocolFinished(bool ok) = 0;
    virtual ~IITFinish() = default;
};

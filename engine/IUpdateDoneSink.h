#pragma once

// Implemented by the toolkit's application object. The update engine finds it through the
// application instance, so that the engine does not depend on the application's code; an
// application without it simply hears nothing.
class IUpdateDoneSink
{
public:
    // The instrument has come back with the OS version and build of the image that was sent.
    // Called once per completed update, on the GUI thread, as the engine's last act in that call.
    virtual void OnUpdateDone() = 0;
    virtual ~IUpdateDoneSink() = default;
};

#pragma once

// Implemented by the toolkit's application object and handed to the update engine through its
// setter (by the main window, which builds the engine), so that the engine does not depend on the
// application's code; an engine without one simply tells no one.
class IUpdateDoneSink
{
public:
    // The instrument has come back with the OS version and build of the image that was sent.
    // Called once per completed update, on the GUI thread, as the engine's last act in that call.
    virtual void OnUpdateDone() = 0;
    virtual ~IUpdateDoneSink() = default;
};

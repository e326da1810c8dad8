#pragma once

#include "UsbTestSupport.h"
#include "protocol/ctrl/CtrlMessages.h"
#include "tests/support/RecordingProtocols.h"
#include "tools/sim/SimInstrument.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <memory>
#include <string>
#include <vector>
#include <wx/eventfilter.h>

namespace UsbTest
{

// What the main window would see: the port's events and the factory's events passed on to it.
// As a spy in front of the chain it lets every event go on.
class CWindowRecorder : public wxEvtHandler
{
public:
    struct Seen
    {
        std::string what;
        wxString text;
        int slot;
        Clock::time_point when;
    };

    explicit CWindowRecorder(bool passOn = false) : m_passOn(passOn)
    {
        using namespace Kelm;
        Bind(Port::EVT_PORT_OPENED,
             [this](Port::CPortUSBEvent& e) { Add(e, "opened", e.GetText()); });
        Bind(Port::EVT_PORT_CLOSED,
             [this](Port::CPortUSBEvent& e) { Add(e, "closed", e.GetText()); });
        Bind(Port::EVT_PORT_ERROR,
             [this](Port::CPortUSBEvent& e) { Add(e, "error", e.GetText()); });
        Bind(Port::EVT_PORT_ACCESS_DENIED, [this](Port::CPortUSBEventEx& e)
             { Add(e, "access denied", e.GetText(), e.GetSlot()); });
        Bind(USB::EVT_FACTORY_ARRIVAL, [this](USB::CEvent& e) { AddSlot("arrival", e); });
        Bind(USB::EVT_FACTORY_REMOVAL, [this](USB::CEvent& e) { AddSlot("removal", e); });
        Bind(USB::EVT_FACTORY_BUSY, [this](USB::CEvent& e) { AddSlot("busy", e); });
        Bind(USB::EVT_FACTORY_STATUS, [this](USB::CEvent& e) { AddSlot("status", e); });
    }

    std::size_t Count(const std::string& what) const
    {
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.what == what; }));
    }
    const Seen* Last(const std::string& what) const
    {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
        {
            if (it->what == what)
            {
                return &*it;
            }
        }
        return nullptr;
    }

    std::vector<Seen> seen;

private:
    void Add(wxEvent& event, const char* what, const wxString& text, int slot = -1)
    {
        seen.push_back(Seen{what, text, slot, Clock::now()});
        event.Skip(m_passOn);
    }
    void AddSlot(const char* what, Kelm::USB::CEvent& event)
    {
        Add(event, what, event.GetText(), event.GetSlot());
    }

    bool m_passOn;
};

// A handler in front of the factory's chain for as long as it lives.
class CPushed
{
public:
    CPushed(Kelm::USB::CFactory& factory, wxEvtHandler& handler)
        : m_factory(factory), m_handler(handler)
    {
        m_factory.PushHandler(&m_handler);
    }
    ~CPushed() { m_factory.RemoveHandler(&m_handler); }

private:
    Kelm::USB::CFactory& m_factory;
    wxEvtHandler& m_handler;
};

// The control protocol as the update engine uses it, recording what reaches it, and its send
// completions, which it asks for unless told otherwise.
class CControl : public TestSupport::CRecordingCtrl
{
public:
    using CRecordingCtrl::CRecordingCtrl;

    void OnSendComplete(int value) override { completions.push_back(value); }
    bool WantsSendComplete() const override { return wantsCompletions; }

    // Frames a version query and sends it; answers what the port answers.
    int SendVersionQuery()
    {
        Tarn::Protocol::Ctrl::CQryVersion query(this);
        std::uint8_t buffer[64];
        Tarn::CBitStreamO stream(buffer, sizeof buffer * 8);
        query.Write(stream);
        return Send(stream);
    }
    std::size_t Count(const std::string& call) const
    {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    std::vector<int> completions;
    bool wantsCompletions = true;
};

// Counts the write completions that the GUI thread handles, wherever they go.
class CWrittenEvents : public wxEventFilter
{
public:
    CWrittenEvents() { wxEvtHandler::AddFilter(this); }
    ~CWrittenEvents() override { wxEvtHandler::RemoveFilter(this); }
    CWrittenEvents(const CWrittenEvents&) = delete;
    CWrittenEvents& operator=(const CWrittenEvents&) = delete;

    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() == Kelm::USB::EVT_STREAM_WRITTEN)
            ++count;
        return Event_Skip;
    }

    int count = 0;
};

inline Sim::Options SimOptions(const std::string& serial = "CN46A0001")
{
    Sim::Options options;
    options.serial = serial;
    options.seed = Sim::Seed::Compact;
    options.sectors = 8;
    options.sectorSize = 4096;
    return options;
}

// The simulated instrument, quiet.
inline std::unique_ptr<Sim::CSimInstrument> MakeSim(const Sim::Options& options = SimOptions())
{
    return std::make_unique<Sim::CSimInstrument>(options, [](std::string_view) {});
}

// The main window's arrangement: a factory, and a port for product type 46 on the main processor.
class PortTest : public ::testing::Test
{
protected:
    static inline const Kelm::USB::CDeviceFilter kFilter{{46}, 0};

    void MakePort(bool noAutoConnect = false)
    {
        factory = std::make_unique<Kelm::USB::CFactory>(&window, 5);
        port =
            std::make_unique<Kelm::Port::CPortUSB>(factory.get(), kFilter, &window, noAutoConnect);
        control = std::make_unique<CControl>(port.get());
    }
    void TearDown() override
    {
        control.reset();
        port.reset();
        factory.reset();
    }
    bool AwaitSeen(const std::string& what, std::size_t count = 1)
    {
        return RunUntil([&] { return window.Count(what) >= count; });
    }
    bool AwaitCall(const std::string& call, std::size_t count = 1)
    {
        return RunUntil([&] { return control->Count(call) >= count; });
    }

    DeviceDirectory directory;
    CWindowRecorder window;
    std::unique_ptr<Kelm::USB::CFactory> factory;
    std::unique_ptr<Kelm::Port::CPortUSB> port;
    std::unique_ptr<CControl> control;
};

} // namespace UsbTest

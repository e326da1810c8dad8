#pragma once

// The update engine and the image transfer driver on the real USB port, over the real Linux layer
// and device nodes in a private device directory, against an instrument written here (a device
// node that answers each request with exactly the frames a test asks for) or the simulated
// instrument.

#include "engine/IProgress.h"
#include "engine/ITProtocol.h"
#include "engine/IUpdateDoneSink.h"
#include "engine/UpdateEngine.h"
#include "tests/support/EventLoop.h"
#include "tests/support/Frames.h"
#include "tests/support/ScriptedInstrument.h"
#include "tests/support/TestFolder.h"
#include "tools/mkimage/ImageBuilder.h"
#include "tools/sim/DeviceControls.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/evtloop.h>

namespace EngineTest
{

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using State = CUpdateEngine::EngineState;
using ITState = CITProtocol::ITState;

// Long enough for a loaded machine under the sanitizers; only reached when something is broken.
inline constexpr auto kPatience = std::chrono::seconds(30);

// Protocol numbers and the message ids that the tests read or answer.
inline constexpr std::uint32_t kIT = 2;
inline constexpr std::uint32_t kUI = 6;
inline constexpr std::uint32_t kCtrl = 7;
namespace CtrlId
{
inline constexpr std::uint32_t QryVersion = 0, RpyVersion = 1, QryProtocol = 2, RpyProtocol = 3,
                               ReqReboot = 4, QryVersionSpec = 6, RpyVersionSpec = 7;
}
namespace ITId
{
inline constexpr std::uint32_t QryInfo = 0, RpyInfo = 1, ReqXfrBegin = 2, AckXfrBegin = 3,
                               ReqXfrData = 4, AckXfrData = 5, ReqXfrEnd = 6, AckXfrEnd = 7,
                               ReqErase = 8, AckErase = 9, AckReset = 11;
}
namespace UIId
{
inline constexpr std::uint32_t ReqBegin = 0, AckBegin = 1, ReqEnd = 2, AckEnd = 3, QryInfo = 4,
                               RpyInfo = 5, ReqText = 6, ReqProgress = 7;
}

// The application object of the test programs, handed to each engine as its done sink as the
// window does: it counts the updates that the engine reports.
class CTestApp : public wxAppConsole, public IUpdateDoneSink
{
public:
    void OnUpdateDone() override { ++updatesDone; }
    int updatesDone = 0;
};

inline CTestApp& App()
{
    return *static_cast<CTestApp*>(wxAppConsole::GetInstance());
}

// Runs the event loop until done() holds or the limit passes; answers done().
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience)
{
    return TestSupport::RunUntil(done, limit);
}

using TestSupport::RunFor;

// Every call of the sink as "Kind:text", in order.
class CProgressLog : public IProgress
{
public:
    void SetProgress(int percent) override { Add("Progress:" + std::to_string(percent)); }
    void ShowMessage(const wxString& text) override { Add("Message:" + text.utf8_string()); }
    void SetStatusText(const wxString& text) override { Add("Status:" + text.utf8_string()); }
    void SetOSVersionText(const wxString& text) override { Add("OSVersion:" + text.utf8_string()); }
    void EnableUpdate(bool enable) override { Add(enable ? "Enable:1" : "Enable:0"); }
    void SetInstrumentInfo(const wxString& text) override { Add("Info:" + text.utf8_string()); }

    // Calls from mark on; a mark is a call count.
    std::vector<std::string> Since(std::size_t mark) const
    {
        return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(mark),
                                        calls.end());
    }
    // The texts (messages and status texts) from mark on.
    std::vector<std::string> Texts(std::size_t mark = 0) const
    {
        std::vector<std::string> texts;
        for (const std::string& call : Since(mark))
        {
            if (call.starts_with("Message:") || call.starts_with("Status:"))
                texts.push_back(call);
        }
        return texts;
    }
    // The gauge values from mark on.
    std::vector<int> Gauge(std::size_t mark = 0) const
    {
        std::vector<int> values;
        for (const std::string& call : Since(mark))
        {
            if (call.starts_with("Progress:"))
                values.push_back(std::stoi(call.substr(9)));
        }
        return values;
    }
    bool Has(const std::string& call) const
    {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::size_t Mark() const { return calls.size(); }

    std::vector<std::string> calls;
    // When each call was made, for the benchmarks.
    std::vector<Clock::time_point> times;

private:
    void Add(std::string call)
    {
        calls.push_back(std::move(call));
        times.push_back(Clock::now());
    }
};

inline void Put16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

inline void Put32(Bytes& b, std::uint32_t v)
{
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}

// One frame that the host sent, read by hand from its bytes.
struct Request
{
    std::uint32_t protocol = 0;
    std::uint32_t version = 0;
    std::uint32_t id = 0;
    Bytes frame;

    // A big-endian field of the frame, and one of its body.
    std::uint32_t At(std::size_t offset, std::size_t bytes) const
    {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = value << 8 | frame.at(offset + i);
        return value;
    }
    std::uint32_t Body(std::size_t offset, std::size_t bytes) const
    {
        return At(16 + offset, bytes);
    }
    bool Is(std::uint32_t p, std::uint32_t i) const { return protocol == p && id == i; }
};

// A memory of the layout's area 0.
struct Memory
{
    std::uint32_t address = 0x01000000;
    std::uint32_t sectors = 8;
    std::uint32_t sectorSize = 1024;
};

// What the written instrument is and answers. Every default is a healthy Cendra in its OS.
struct InstrumentSetup
{
    // The capability answers: frame size, hardware version, serial...
    Sim::Options caps = []
    {
        Sim::Options options;
        options.serial = "T";
        return options;
    }();
    std::uint32_t image = 0;  // the image kind that runs
    Sim::OsVersion os{97, 5}; // vendor requests 4 and 5
    // Per image kind; none answers status 3.
    std::optional<Sim::OsVersion> versions[6] = {Sim::OsVersion{97, 5},  std::nullopt,
                                                 std::nullopt,           std::nullopt,
                                                 Sim::OsVersion{120, 2}, Sim::OsVersion{100, 3}};
    // What CRpyProtocol lists in the update image.
    bool hasIT = true;
    std::uint32_t itVersion = 3;
    bool hasDisplay = false;
    std::uint32_t displayVersion = 1;
    // The display's elements and its answers.
    std::vector<std::array<std::uint8_t, 3>> elements = {{0, 2, 0}};
    std::uint32_t displayInfoResult = 0;
    // The flash: area 0 lists no entry when noFlash is set.
    Memory flash;
    bool noFlash = false;
    std::map<std::uint32_t, std::uint16_t> eraseResults; // sector -> result
    std::uint16_t beginResult = 0;
    std::optional<std::uint32_t> failDataBlock; // 1-based
    std::uint16_t endResult = 0;
    // On CReqReboot it leaves; the test plugs it in again in whatever image it likes.
    bool leaveOnReboot = true;
    // Requests that get no answer.
    std::function<bool(const Request&)> silent;
};

// The instrument's part in these tests, as the script of a scripted instrument: it answers the
// capability query as the simulated instrument does and each protocol request from its setup with
// one frame, built here by hand from the wire format, after a table of the requests it expects; and
// it records every request. Its restarts are the test's business: on CReqReboot it goes away and
// comes back only when the test plugs it in again.
class CProtocolScript
{
public:
    using Instrument = TestSupport::CScriptedInstrument;

    explicit CProtocolScript(InstrumentSetup setup = {}) : m_setup(std::move(setup)) {}

    // The two halves of the script; this object must outlive the instrument that runs them.
    Instrument::ControlScript Controls()
    {
        return [this](std::uint32_t code, std::span<const std::uint8_t> input,
                      std::uint32_t maxOutput, Bytes& output)
        {
            std::lock_guard lock(m_mutex);
            const Sim::DeviceState state{m_setup.image, m_setup.os};
            std::string note;
            return Sim::AnswerControl(m_setup.caps, state, code, input, maxOutput, output, note);
        };
    }
    Instrument::Responder Responder()
    {
        return [this](Instrument& instrument, const Bytes& data) { OnBulkOut(instrument, data); };
    }

    // Changes the setup; the server thread reads it under the same lock.
    void Change(const std::function<void(InstrumentSetup&)>& change)
    {
        std::lock_guard lock(m_mutex);
        change(m_setup);
    }

    std::vector<Request> Requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t Count(std::uint32_t protocol, std::uint32_t id) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                      [&](const Request& r)
                                                      { return r.Is(protocol, id); }));
    }
    // The data that the transfer has carried so far, in order.
    Bytes Received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    // Hand-built answers.
    static Bytes RpyVersion(std::uint32_t image)
    {
        Bytes body = {1, 2, 0, 3, static_cast<std::uint8_t>(image), 4, 0, 5, 0, 6, 0, 0, 0, 7};
        return TestSupport::MakeFrame(kCtrl, 0, CtrlId::RpyVersion, body);
    }
    static Bytes RpyProtocol(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& listed)
    {
        Bytes body = {static_cast<std::uint8_t>(listed.size())};
        for (const auto& [number, version] : listed)
            body.insert(body.end(), {number, version});
        return TestSupport::MakeFrame(kCtrl, 0, CtrlId::RpyProtocol, body);
    }
    static Bytes RpyVersionSpec(const std::optional<Sim::OsVersion>& version)
    {
        Bytes body = {static_cast<std::uint8_t>(version ? 0 : 3)};
        Put16(body, version ? version->version : 0);
        Put16(body, version ? version->build : 0);
        return TestSupport::MakeFrame(kCtrl, 0, CtrlId::RpyVersionSpec, body);
    }
    static Bytes ITAck(std::uint32_t version, std::uint32_t id, std::uint16_t result)
    {
        Bytes body;
        Put16(body, result);
        return TestSupport::MakeFrame(kIT, version, id, body);
    }
    static Bytes UIAck(std::uint32_t id, std::uint32_t result)
    {
        Bytes body;
        Put32(body, result);
        return TestSupport::MakeFrame(kUI, 1, id, body);
    }

private:
    // What the instrument answers to one request; leave is set when it goes away afterwards.
    using Answer =
        std::function<std::optional<Bytes>(CProtocolScript&, const Request&, bool& leave)>;

    // The requests the instrument expects, by protocol and message id, and how it answers each;
    // any other request gets no answer.
    static const std::map<std::pair<std::uint32_t, std::uint32_t>, Answer>& Table()
    {
        static const std::map<std::pair<std::uint32_t, std::uint32_t>, Answer> table = {
            {{kCtrl, CtrlId::QryVersion},
             [](CProtocolScript& i, const Request&, bool&) { return RpyVersion(i.m_setup.image); }},
            {{kCtrl, CtrlId::QryProtocol},
             [](CProtocolScript& i, const Request&, bool&)
             {
                 const InstrumentSetup& s = i.m_setup;
                 std::vector<std::pair<std::uint8_t, std::uint8_t>> listed = {{7, 0}};
                 if (s.image == 4 && s.hasIT)
                     listed.emplace_back(2, static_cast<std::uint8_t>(s.itVersion));
                 if (s.image == 4 && s.hasDisplay)
                     listed.emplace_back(6, static_cast<std::uint8_t>(s.displayVersion));
                 return RpyProtocol(listed);
             }},
            {{kCtrl, CtrlId::QryVersionSpec},
             [](CProtocolScript& i, const Request& r, bool&) {
                 return RpyVersionSpec(
                     i.m_setup.versions[std::min<std::uint32_t>(r.Body(0, 1), 5)]);
             }},
            {{kCtrl, CtrlId::ReqReboot},
             [](CProtocolScript& i, const Request&, bool& leave) -> std::optional<Bytes>
             {
                 leave = i.m_setup.leaveOnReboot;
                 return std::nullopt;
             }},
            {{kUI, UIId::QryInfo},
             [](CProtocolScript& i, const Request&, bool&)
             {
                 const InstrumentSetup& s = i.m_setup;
                 Bytes body;
                 Put32(body, s.displayInfoResult);
                 body.push_back(static_cast<std::uint8_t>(s.elements.size()));
                 for (const auto& element : s.elements)
                     body.insert(body.end(), element.begin(), element.end());
                 return TestSupport::MakeFrame(kUI, 1, UIId::RpyInfo, body);
             }},
            {{kUI, UIId::ReqBegin},
             [](CProtocolScript&, const Request&, bool&) { return UIAck(UIId::AckBegin, 0); }},
            {{kUI, UIId::ReqEnd},
             [](CProtocolScript&, const Request&, bool&) { return UIAck(UIId::AckEnd, 0); }},
            {{kIT, ITId::QryInfo},
             [](CProtocolScript& i, const Request&, bool&)
             {
                 const InstrumentSetup& s = i.m_setup;
                 Bytes body;
                 for (int area = 0; area < 3; ++area)
                 {
                     const bool listed = area == 0 && !s.noFlash;
                     Put16(body, listed ? 1 : 0);
                     if (!listed)
                         continue;
                     Put32(body, s.flash.address);
                     Put32(body, s.flash.sectors);
                     Put32(body, s.flash.sectorSize);
                     if (s.itVersion >= 3)
                     {
                         body.insert(body.end(), 8, 0xEE);
                         Put32(body, 0xDDDDDDDD);
                     }
                 }
                 return TestSupport::MakeFrame(kIT, s.itVersion, ITId::RpyInfo, body);
             }},
            {{kIT, ITId::ReqErase},
             [](CProtocolScript& i, const Request& r, bool&)
             {
                 const InstrumentSetup& s = i.m_setup;
                 const auto failed = s.eraseResults.find(r.Body(4, 4));
                 return ITAck(s.itVersion, ITId::AckErase,
                              failed == s.eraseResults.end() ? 0 : failed->second);
             }},
            {{kIT, ITId::ReqXfrBegin},
             [](CProtocolScript& i, const Request&, bool&)
             {
                 i.m_received.clear();
                 i.m_blocks = 0;
                 return ITAck(i.m_setup.itVersion, ITId::AckXfrBegin, i.m_setup.beginResult);
             }},
            {{kIT, ITId::ReqXfrData},
             [](CProtocolScript& i, const Request& r, bool&)
             {
                 const InstrumentSetup& s = i.m_setup;
                 const std::uint32_t count = r.Body(0, 4);
                 i.m_received.insert(i.m_received.end(), r.frame.begin() + 20,
                                     r.frame.begin() + 20 + count);
                 ++i.m_blocks;
                 const bool fail = s.failDataBlock && *s.failDataBlock == i.m_blocks;
                 return ITAck(s.itVersion, ITId::AckXfrData, fail ? 7 : 0);
             }},
            {{kIT, ITId::ReqXfrEnd},
             [](CProtocolScript& i, const Request&, bool&)
             { return ITAck(i.m_setup.itVersion, ITId::AckXfrEnd, i.m_setup.endResult); }},
        };
        return table;
    }

    void OnBulkOut(Instrument& instrument, const Bytes& data)
    {
        Request request;
        request.frame = data;
        if (request.frame.size() >= 18)
        {
            request.protocol = request.At(4, 4);
            request.version = request.At(8, 4);
            request.id = request.At(12, 4);
        }
        std::optional<Bytes> answer;
        bool leave = false;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            if (m_setup.silent && m_setup.silent(request))
                return;
            if (const auto row = Table().find({request.protocol, request.id}); row != Table().end())
                answer = row->second(*this, request, leave);
        }
        if (answer)
            instrument.SendBulkIn(*answer);
        if (leave)
            instrument.Leave();
    }

    mutable std::mutex m_mutex;
    InstrumentSetup m_setup;
    std::vector<Request> m_requests;
    Bytes m_received;
    std::uint32_t m_blocks = 0;
};

// A small valid container of the given OS version and build.
inline Bytes Container(std::uint16_t version = 98, std::uint16_t build = 6, bool compact = true)
{
    MkImage::Options options;
    options.version = version;
    options.build = build;
    options.compact = compact;
    return MkImage::BuildContainer(options);
}

inline const char* StateName(State state)
{
    switch (state)
    {
    case State::Idle:
        return "Idle";
    case State::Failed:
        return "Failed";
    case State::WaitBootVersion:
        return "WaitBootVersion";
    case State::WaitUpdateVersion:
        return "WaitUpdateVersion";
    case State::WaitOSVersion:
        return "WaitOSVersion";
    case State::WaitTPVersion:
        return "WaitTPVersion";
    case State::WaitImageKind:
        return "WaitImageKind";
    case State::WaitUpdateReconnect:
        return "WaitUpdateReconnect";
    case State::RebootToUpdate:
        return "RebootToUpdate";
    case State::WaitProtocols:
        return "WaitProtocols";
    case State::StartingTransfer:
        return "StartingTransfer";
    case State::Transferring:
        return "Transferring";
    case State::RestartToOS:
        return "RestartToOS";
    case State::WaitOSReconnect:
        return "WaitOSReconnect";
    }
    return "";
}

inline std::function<bool(const Request&)> SilentOn(std::uint32_t protocol, std::uint32_t id)
{
    return [=](const Request& r) { return r.Is(protocol, id); };
}

inline std::function<bool(const Request&)> SilentOnVersionOf(std::uint32_t kind)
{
    return [=](const Request& r)
    { return r.Is(kCtrl, CtrlId::QryVersionSpec) && r.Body(0, 1) == kind; };
}

// Each test gets its own device directory; the host side is the window's: a device factory, a
// USB port for product type 46 on role 0, and the engine with the progress log as its sink.
class EngineFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = TestSupport::MakeTestFolder("cendra-engine");
        ASSERT_FALSE(folder.empty());
        TestSupport::SetDeviceDirectory(folder + "/usb");
        App().updatesDone = 0;
    }
    void TearDown() override
    {
        engine.reset();
        port.reset();
        factory.reset();
        device.reset();
        script.reset();
        TestSupport::SetDeviceDirectory({});
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void StartPort()
    {
        factory = std::make_unique<Kelm::USB::CFactory>(nullptr, -1);
        Kelm::USB::CDeviceFilter filter;
        filter.productTypes = {46};
        filter.role = 0;
        port = std::make_unique<Kelm::Port::CPortUSB>(factory.get(), filter, nullptr, false);
    }

    // The window's order: port first, then the engine, which checks the embedded image.
    void StartHost()
    {
        StartPort();
        engine = std::make_unique<CUpdateEngine>(&progress, port.get());
        engine->SetDoneSink(&App());
        ASSERT_TRUE(
            engine->ValidateResource(image.data(), static_cast<std::uint32_t>(image.size())));
    }

    // Plugs in the written instrument and waits until the engine has queried its versions.
    void Connect(InstrumentSetup setup = {})
    {
        ASSERT_NO_FATAL_FAILURE(Plug(std::move(setup)));
        ASSERT_TRUE(RunUntil([&] { return progress.Has("Enable:1"); }));
        ASSERT_EQ(State::Idle, engine->GetState());
    }

    bool RunUntilState(State state)
    {
        return RunUntil([&] { return engine->GetState() == state; });
    }
    bool RunUntilIT(ITState state)
    {
        return RunUntil(
            [&]
            {
                return engine->GetTransferDriver() != nullptr &&
                       engine->GetTransferDriver()->GetState() == state;
            });
    }

    bool StartUpdate()
    {
        return engine->StartUpdate(image.data(), static_cast<std::uint32_t>(image.size()));
    }

    // The instrument comes back from a restart running kind, with the OS it now reports.
    void ComeBack(std::uint32_t kind, Sim::OsVersion os)
    {
        script->Change(
            [&](InstrumentSetup& s)
            {
                s.image = kind;
                s.os = os;
                s.versions[0] = os;
            });
        ASSERT_EQ(0, device->Start());
    }

    // Presses Update and takes the instrument the whole road: restarted into its update image,
    // the transfer, restarted into the new OS (v0.98 build 6), until the engine is idle.
    void RunWholeRoad()
    {
        ASSERT_TRUE(StartUpdate());
        ASSERT_TRUE(RunUntilState(State::WaitUpdateReconnect));
        ASSERT_NO_FATAL_FAILURE(ComeBack(4, Sim::OsVersion{97, 5}));
        ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
        ASSERT_NO_FATAL_FAILURE(ComeBack(0, Sim::OsVersion{98, 6}));
        ASSERT_TRUE(RunUntilState(State::Idle));
    }

    // Runs an update until the transfer driver works, the instrument starting in its update
    // image.
    void StartTransfer(InstrumentSetup setup)
    {
        setup.image = 4;
        ASSERT_NO_FATAL_FAILURE(Connect(std::move(setup)));
        ASSERT_TRUE(StartUpdate());
        // Not the state: a short transfer on a busy machine can pass through it within one batch
        // of events. The driver is made when the transfer starts and stays.
        ASSERT_TRUE(RunUntil([&] { return engine->GetTransferDriver() != nullptr; }));
    }

    // The written instrument, not yet plugged in.
    void MakeInstrument(InstrumentSetup setup = {})
    {
        device.reset();
        script = std::make_unique<CProtocolScript>(std::move(setup));
        device = std::make_unique<TestSupport::CScriptedInstrument>(script->Controls(),
                                                                    script->Responder());
    }

    // Plugs in the written instrument and starts the host, without waiting for anything.
    void Plug(InstrumentSetup setup)
    {
        MakeInstrument(std::move(setup));
        ASSERT_EQ(0, device->Start());
        StartHost();
    }

    // Drives the engine into a state through the real port and the written instrument. In each
    // state the instrument holds back the answer that would move the engine on.
    void DriveTo(State state)
    {
        InstrumentSetup setup;
        switch (state)
        {
        case State::Idle:
            ASSERT_NO_FATAL_FAILURE(Connect());
            return;
        case State::Failed:
            setup.silent = SilentOnVersionOf(0);
            ASSERT_NO_FATAL_FAILURE(Plug(setup));
            ASSERT_TRUE(RunUntilState(State::WaitOSVersion));
            engine->Notify();
            ASSERT_EQ(State::Failed, engine->GetState());
            return;
        case State::WaitOSVersion:
        case State::WaitBootVersion:
        case State::WaitUpdateVersion:
        case State::WaitTPVersion:
            setup.silent = SilentOnVersionOf(state == State::WaitOSVersion       ? 0
                                             : state == State::WaitBootVersion   ? 5
                                             : state == State::WaitUpdateVersion ? 4
                                                                                 : 1);
            ASSERT_NO_FATAL_FAILURE(Plug(setup));
            break;
        case State::WaitImageKind:
            setup.silent = SilentOn(kCtrl, CtrlId::QryVersion);
            ASSERT_NO_FATAL_FAILURE(Connect(setup));
            ASSERT_TRUE(StartUpdate());
            break;
        case State::RebootToUpdate:
            setup.leaveOnReboot = false;
            ASSERT_NO_FATAL_FAILURE(Connect(setup));
            ASSERT_TRUE(StartUpdate());
            ASSERT_TRUE(RunUntil([&] { return script->Count(kCtrl, CtrlId::ReqReboot) == 1; }));
            break;
        case State::WaitUpdateReconnect:
            ASSERT_NO_FATAL_FAILURE(Connect(setup));
            ASSERT_TRUE(StartUpdate());
            break;
        case State::WaitProtocols:
            setup.image = 4;
            setup.silent = SilentOn(kCtrl, CtrlId::QryProtocol);
            ASSERT_NO_FATAL_FAILURE(Connect(setup));
            ASSERT_TRUE(StartUpdate());
            break;
        case State::Transferring:
            setup.silent = SilentOn(kIT, ITId::QryInfo);
            ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
            ASSERT_TRUE(RunUntil([&] { return script->Count(kIT, ITId::QryInfo) == 1; }));
            break;
        case State::RestartToOS:
            setup.image = 4;
            setup.leaveOnReboot = false;
            ASSERT_NO_FATAL_FAILURE(Connect(setup));
            ASSERT_TRUE(StartUpdate());
            ASSERT_TRUE(RunUntil([&] { return script->Count(kCtrl, CtrlId::ReqReboot) == 1; }));
            break;
        case State::WaitOSReconnect:
            setup.image = 4;
            ASSERT_NO_FATAL_FAILURE(Connect(setup));
            ASSERT_TRUE(StartUpdate());
            break;
        case State::StartingTransfer:
            FAIL() << "passing state";
        }
        ASSERT_TRUE(RunUntilState(state));
        // Anything still on its way arrives now, before the event under test.
        RunFor(std::chrono::milliseconds(100));
        ASSERT_EQ(state, engine->GetState());
    }

    Bytes image = Container();
    CProgressLog progress;
    std::unique_ptr<CProtocolScript> script;
    // Last of the two, so that its thread stops before the script it runs goes.
    std::unique_ptr<TestSupport::CScriptedInstrument> device;
    std::unique_ptr<Kelm::USB::CFactory> factory;
    std::unique_ptr<Kelm::Port::CPortUSB> port;
    std::unique_ptr<CUpdateEngine> engine;
    std::string folder;
};

} // namespace EngineTest

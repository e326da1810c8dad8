#pragma once

#include "engine/EngineTrace.h"
#include "engine/IITFinish.h"
#include "engine/ITProtocol.h"
#include "protocol/PortBase.h"
#include "protocol/RequestSender.h"
#include "protocol/TimeoutHandler.h"
#include "protocol/ctrl/CtrlBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <wx/string.h>

class IProgress;
class IUpdateDoneSink;

namespace Kelm::Port
{
class CPortUSB;
}

namespace Kelm::USB
{
struct CDeviceCapabilities;
}

// The control-protocol driver that carries one instrument through an OS update: it queries the
// versions of a newly connected instrument, restarts it into its update image, hands the container
// to an image transfer driver, restarts it into its OS and checks the version it comes back with.
// Everything is reported through the progress sink; a finished update is also told to the done
// sink when one is set.
//
// It sits on the USB port as protocol 7 from construction to destruction. Every operation runs on
// the GUI thread: the window's calls, the port's notifications and frames, the timer, and the
// transfer driver's report.
class CUpdateEngine : public Tarn::Protocol::Ctrl::CCtrlBase,
                      public IITFinish,
                      public Tarn::CTimeoutHandler
{
public:
    // The values appear in the engine's texts; 2, 3, 4, 15 and 16 are not used.
    enum EngineState
    {
        Idle = 0,   // no instrument, a queried one, or a completed update
        Failed = 1, // waits for the instrument to go away
        WaitBootVersion = 5,
        WaitUpdateVersion = 6,
        WaitOSVersion = 7,
        WaitTPVersion = 8,
        WaitImageKind = 9,
        WaitUpdateReconnect = 10,
        RebootToUpdate = 11,
        WaitProtocols = 12,
        StartingTransfer = 13,
        Transferring = 14,
        RestartToOS = 17,
        WaitOSReconnect = 18,
    };

    // How long an instrument may take to come back from a restart before the user is told how to
    // help it.
    static constexpr int kRestartHintMs = 60000;
    static constexpr std::uint32_t kImageKinds = 6;
    // A version or build that the instrument could not report.
    static constexpr std::uint32_t kUnknown = 0xFFFF;

    // The progress sink (the main window) and the port are not owned and must outlive the engine.
    // Registers on the port, which starts the version queries at once when the instrument is
    // already connected. A null port makes an engine that only checks images.
    CUpdateEngine(IProgress* progress, Kelm::Port::CPortUSB* port);
    // Leaves the port; whatever was in progress simply stops.
    ~CUpdateEngine() override;

    // Whom to tell of each completed update (the application object); null tells no one. Not
    // owned; it must outlive the engine.
    void SetDoneSink(IUpdateDoneSink* sink) { m_doneSink = sink; }
    // Whom to tell of each state the engine enters, as it enters it (the command-line updater,
    // which has no window to watch); unset tells no one. The listener may only queue work for
    // later: the engine is in the middle of its own call.
    void SetStateListener(std::function<void(EngineState)> listener)
    {
        m_stateListener = std::move(listener);
    }
    // How the transfer drivers that the engine builds from now on pause the GUI thread after the
    // last erase; unset, they sleep.
    void SetTransferPause(CITProtocol::Pause pause) { m_transferPause = std::move(pause); }

    // Checks the container table, the OS BinFile header and every section checksum. On success
    // keeps the image's version and build and shows its version text; on failure reports the error
    // through the progress sink and changes nothing. The bytes are read, never kept or copied.
    bool ValidateResource(const std::uint8_t* data, std::uint32_t length);

    // Starts an update with the container, which must stay valid until the engine is destroyed or
    // the next update starts. Answers false when the engine is not idle, no instrument is
    // connected or the container table is invalid (each reported), and, silently, while no image
    // has passed ValidateResource.
    bool StartUpdate(const std::uint8_t* data, std::uint32_t length);

    // True while an update or a version query is in progress.
    bool IsBusy() const { return m_state != Idle && m_state != Failed; }

    // Answers whether an instrument is connected, nothing is in progress and the device's frames
    // can carry an update (else reports why), and sizes the send buffer to its largest frame.
    bool CheckReady();

    struct ImageVersion
    {
        std::uint32_t version = kUnknown;
        std::uint32_t build = kUnknown;
    };
    // What the instrument last answered for an image kind below kImageKinds: kUnknown in both for
    // a kind that it has no version of, or before its versions have been queried.
    ImageVersion GetInstrumentVersion(std::uint32_t kind) const { return m_versions[kind]; }

    EngineState GetState() const { return m_state; }
    // 0xFFFF until an image has been validated.
    std::uint32_t GetImageVersion() const { return m_imageVersion; }
    std::uint32_t GetImageBuild() const { return m_imageBuild; }
    // The driver of the last transfer, kept until the next update starts; null before the first.
    CITProtocol* GetTransferDriver() const { return m_transfer.get(); }
    // Runs from each restart request until the engine leaves the waits for the restart, whether
    // the instrument comes back or not; when it runs out, the user is told once how to help an
    // instrument that does not come back.
    Tarn::CTimeoutHandler& GetRestartHint() { return m_restartHint; }

    void OnConnect() override;
    void OnDisconnect() override;
    void OnError(const Tarn::PortError& error) override;

    // Requests from the other side, and an acknowledgement of a request never sent.
    void OnReqSetSerial(const Tarn::Protocol::Ctrl::CReqSetSerial&) override {}
    void OnQryVersionSpec(const Tarn::Protocol::Ctrl::CQryVersionSpec&) override {}
    void OnReqBoot(const Tarn::Protocol::Ctrl::CReqBoot&) override {}
    void OnReqReboot(const Tarn::Protocol::Ctrl::CReqReboot&) override {}
    void OnQryProtocol(const Tarn::Protocol::Ctrl::CQryProtocol&) override {}
    void OnQryVersion(const Tarn::Protocol::Ctrl::CQryVersion&) override {}
    void OnAckSetSerial(const Tarn::Protocol::Ctrl::CAckSetSerial&) override {}
    void OnRpyVersionSpec(const Tarn::Protocol::Ctrl::CRpyVersionSpec& msg) override;
    void OnRpyProtocol(const Tarn::Protocol::Ctrl::CRpyProtocol& msg) override;
    void OnRpyVersion(const Tarn::Protocol::Ctrl::CRpyVersion& msg) override;

    // The instrument's stream has opened, with the OS version and build that the device reports.
    virtual void OnConnected(std::uint16_t version, std::uint16_t build);
    // The instrument's stream has closed.
    virtual void OnDisconnected();

    void ITProtocolFinished(bool ok) override;
    void OnTimeout() override;
    // The instrument has not come back within kRestartHintMs of a restart request.
    void OnRestartOverdue();

    // The display name of an image kind: "OS", "TP", "Reserved1", "Reserved2", "Update", "Boot",
    // or "Unknown".
    static wxString ImageKindName(std::uint32_t kind);

private:
    class CRestartHint : public Tarn::CTimeoutHandler
    {
    public:
        explicit CRestartHint(CUpdateEngine& engine) : m_engine(engine) {}
        void OnTimeout() override { m_engine.OnRestartOverdue(); }

    private:
        CUpdateEngine& m_engine;
    };

    // Every change of state, and with it the restart hint's start and end (FollowRestart).
    void Enter(EngineState state) { m_requests.Enter(state); }
    // What entering a state does to the restart hint.
    void FollowRestart(EngineState entered);
    void QueryVersionSpec(std::uint32_t kind, EngineState next);
    // Queries the four versions; keepStatus leaves the status line to the text shown before them.
    void QueryVersions(bool keepStatus);
    void AskImageKind();
    void Reboot(std::uint32_t kind, EngineState next);
    void StoreVersion(std::uint32_t kind, std::uint32_t status, std::uint32_t version,
                      std::uint32_t build);
    void FinishQueries();
    void ReportVersions();
    void CheckNewVersion(std::uint16_t version, std::uint16_t build);
    // True when the engine is in state; else what came (an answer or a report) is told to be
    // unexpected and the engine fails.
    bool InState(EngineState state, const char* what);
    // A text about the connected instrument, its versions or what it sends (replies out of turn,
    // port errors); withheld while no image has passed its check, so that the window's start-up
    // error stays on the status line.
    void ShowInstrumentMessage(const wxString& text);
    // The same for the status line alone.
    void ShowInstrumentStatus(const wxString& text);
    // The device's record, or one of defaults while the port has none.
    const Kelm::USB::CDeviceCapabilities& Caps() const;

    bool m_display = false;
    std::uint32_t m_itVersion = 1;
    ImageVersion m_versions[kImageKinds];
    EngineState m_state = Idle;
    IProgress* m_progress;
    Kelm::Port::CPortUSB* m_port;
    IUpdateDoneSink* m_doneSink = nullptr;
    std::function<void(EngineState)> m_stateListener;
    std::unique_ptr<CITProtocol> m_transfer;
    CITProtocol::Pause m_transferPause;
    std::uint32_t m_rebootCount = 0;
    std::uint32_t m_containerSize = 0;
    const std::uint8_t* m_containerData = nullptr;
    std::uint32_t m_imageVersion = kUnknown;
    std::uint32_t m_imageBuild = kUnknown;
    // An image has passed ValidateResource: only then is the instrument offered an update.
    bool m_imageValid = false;
    // The running version queries must not replace the status line (see QueryVersions).
    bool m_keepStatus = false;
    Tarn::CReportedError m_reportedError;
    std::uint32_t m_sendBufferSize = 0;
    std::unique_ptr<std::uint8_t[]> m_sendBuffer;
    CRestartHint m_restartHint{*this};
    Tarn::CRequestSender<EngineState> m_requests;
};

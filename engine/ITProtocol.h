#pragma once

#include "engine/EngineTrace.h"
#include "protocol/PortBase.h"
#include "protocol/RequestSender.h"
#include "protocol/TimeoutHandler.h"
#include "protocol/it/ITBase.h"
#include "protocol/ui/IUIFinish.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <wx/string.h>

class IITFinish;
class IProgress;

namespace Kelm::Port
{
class CPortUSB;
}

namespace Kelm::Protocol::UI
{
class CUIProtocol;
}

// Drives the image transfer protocol for one transfer of the OS image container: opens a session
// on the instrument's display when it has one, checks that the container fits the flash, erases the
// sectors it needs one request at a time, sends it in blocks that fill the device's largest frame
// and ends with the 16-bit byte sum. Progress goes to the window's gauge (0 to 30 while erasing, 50
// when done, 30 to 100 while sending) and to the display.
//
// Every failure is reported to the progress sink and leaves the driver in ITFailed for good; only
// success reaches the engine through IITFinish. Each request that expects an answer runs a
// 60-second timeout; the waits for the display driver have none of their own.
//
// The engine builds one driver per transfer and registers it on the port; the driver unregisters
// itself when destroyed. Everything runs on the GUI thread.
class CITProtocol : public Tarn::Protocol::IT::CITBase,
                    public Kelm::Protocol::UI::IUIFinish,
                    public Tarn::CTimeoutHandler
{
public:
    // The values appear in the driver's texts.
    enum ITState
    {
        ITCreated = 0,
        ITDone = 1,
        ITFailed = 2,
        OpeningDisplay = 3, // the display driver's info, then its begin
        // A display message has just been sent; the continuation that follows in the same call
        // looks at the state to learn whether the send failed.
        ShowingDataProgress = 4,
        ShowingEraseText = 5,
        ShowingFirstEraseProgress = 6,
        ShowingEraseProgress = 7,
        ShowingReceiveText = 8,
        WaitInfo = 9,
        WaitErase = 11,
        WaitXfrBegin = 12,
        WaitXfrData = 14,
        WaitXfrEnd = 15,
    };

    static constexpr std::uint32_t kMaxBlockSize = 65536;
    // A CReqXfrData frame carries its block behind the header, the block's length field and the
    // CRC; a send buffer of this many bytes or fewer has no room left for data.
    static constexpr std::uint32_t kDataFrameOverhead =
        Tarn::kFrameHeaderSize + 4 + Tarn::kFrameTrailerSize;
    // CReqXfrBegin, the largest of the other requests: area, entry, address and length in their
    // frame.
    static constexpr std::uint32_t kBeginFrameSize =
        Tarn::kFrameHeaderSize + 2 + 2 + 4 + 4 + Tarn::kFrameTrailerSize;
    // The smallest frames that carry every request of a transfer, data included. The engine
    // offers no update to a device whose frames are smaller.
    static constexpr std::uint32_t kMinFrameSize =
        std::max(kBeginFrameSize, kDataFrameOverhead + 1);

    // What a device whose frames are smaller than kMinFrameSize is told.
    static wxString FramesTooSmallText(std::uint32_t frameSize);

    // The instrument needs a moment after its last erase before it takes the transfer; the driver
    // pauses the GUI thread for it.
    static constexpr std::chrono::milliseconds kAfterErasePause{50};
    // How the driver pauses: the thread sleeps, unless its builder hands in another pause (a test
    // that watches when and for how long it is asked for).
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // The send buffer is the engine's, lent for the driver's life; the data frames are written into
    // the driver's own block buffer of the same size. The port, finish and progress
    // are not owned and must outlive the driver. itVersion is the version of the image transfer
    // protocol that the instrument announced; display says that it offers the display protocol.
    CITProtocol(Kelm::Port::CPortUSB* port, IITFinish* finish, IProgress* progress,
                std::uint8_t* sendBuffer, std::uint32_t sendBufferSize, bool display,
                std::uint32_t itVersion, Pause pause = {});
    ~CITProtocol() override;

    // Starts the transfer of data (not copied; it must stay valid for the driver's life). Called
    // once. A send buffer smaller than kMinFrameSize, found here, ends the transfer at once.
    bool StartTransfer(const std::uint8_t* data, std::uint32_t length);

    ITState GetState() const { return m_state; }
    // Bytes per CReqXfrData: the send buffer less the frame overhead, at most kMaxBlockSize; 0
    // when the send buffer leaves no room for data.
    std::uint32_t GetBlockSize() const { return m_blockSize; }
    // The display driver of the session; null without one.
    Kelm::Protocol::UI::CUIProtocol* GetDisplayDriver() const { return m_display.get(); }

    // An instrument that has gone answers nothing: the request's timeout stops, silently.
    void OnDisconnect() override;
    void OnError(const Tarn::PortError& error) override;
    void OnTimeout() override;

    void OnAckReset(const Tarn::Protocol::IT::CAckReset& msg) override;
    void OnAckErase(const Tarn::Protocol::IT::CAckErase& msg) override;
    void OnAckXfrEnd(const Tarn::Protocol::IT::CAckXfrEnd& msg) override;
    void OnAckXfrData(const Tarn::Protocol::IT::CAckXfrData& msg) override;
    void OnAckXfrBegin(const Tarn::Protocol::IT::CAckXfrBegin& msg) override;
    void OnRpyInfo(const Tarn::Protocol::IT::CRpyInfo& msg) override;
    // Requests and answers that the instrument never sends to the program.
    void OnReqIdentify(const Tarn::Protocol::IT::CReqIdentify&) override {}
    void OnReqUpdRefChecksum(const Tarn::Protocol::IT::CReqUpdRefChecksum&) override {}
    void OnReqChecksum(const Tarn::Protocol::IT::CReqChecksum&) override {}
    void OnReqMemWrite(const Tarn::Protocol::IT::CReqMemWrite&) override {}
    void OnReqMemDump(const Tarn::Protocol::IT::CReqMemDump&) override {}
    void OnReqReset(const Tarn::Protocol::IT::CReqReset&) override {}
    void OnReqErase(const Tarn::Protocol::IT::CReqErase&) override {}
    void OnReqXfrEnd(const Tarn::Protocol::IT::CReqXfrEnd&) override {}
    void OnReqXfrData(const Tarn::Protocol::IT::CReqXfrData&) override {}
    void OnReqXfrBegin(const Tarn::Protocol::IT::CReqXfrBegin&) override {}
    void OnQryInfo(const Tarn::Protocol::IT::CQryInfo&) override {}
    void OnAckIdentify(const Tarn::Protocol::IT::CAckIdentify&) override {}
    void OnAckUpdRefChecksum(const Tarn::Protocol::IT::CAckUpdRefChecksum&) override {}
    void OnRpyChecksum(const Tarn::Protocol::IT::CRpyChecksum&) override {}
    void OnAckMemWrite(const Tarn::Protocol::IT::CAckMemWrite&) override {}
    void OnAckMemDump(const Tarn::Protocol::IT::CAckMemDump&) override {}

    void AfterUIBegin(bool failed) override;
    void AfterUIEnd(bool failed) override;
    void OnInfoRecevied(bool failed, std::uint32_t count,
                        const Tarn::Protocol::UI::DisplayElement* elements) override;

private:
    // Every change of state.
    void Enter(ITState state) { m_requests.Enter(state); }
    // Reports text and stops for good.
    void Fail(const wxString& text);
    // The instrument's product name for the texts, "instrument" once its record has gone.
    wxString Product() const;
    // Stops the timeout of the request that answer belongs to; true when the driver waits for it
    // in state, else the transfer fails.
    bool Awaited(const char* answer, ITState state);

    void QueryLayout();
    void EraseFirst();
    void EraseNext();
    void AfterUIText();
    // Shows percent on the gauge and on the display when there is one; without a display the
    // step that follows showing comes at once.
    void ShowProgress(int percent, ITState showing);
    // Shows percent on the display in state showing, unless it shows that value already; then goes
    // on from the state the send left.
    void DisplayProgress(int percent, ITState showing);
    // The step that follows the progress shown in state shown; in any other state the transfer
    // fails.
    void AfterProgress(ITState shown);
    void BeginTransfer();
    void SendNextData();
    // Writes the frame of the block at the offset into the block buffer, to be sent next.
    void WriteNextBlock();
    void Finish();

    std::uint32_t m_eraseCount = 0;
    std::uint32_t m_eraseIndex = 0; // also the sector of the next CReqErase
    std::uint32_t m_targetAddress = 0;
    std::uint32_t m_dataSum = 0; // of the block sums; its low 16 bits end the transfer
    std::uint32_t m_remaining = 0;
    std::uint32_t m_offset = 0;
    const std::uint8_t* m_data = nullptr;
    std::uint32_t m_total = 0;
    IProgress* m_progress;
    IITFinish* m_finish;
    Kelm::Port::CPortUSB* m_port;
    ITState m_state = ITCreated;
    std::unique_ptr<Kelm::Protocol::UI::CUIProtocol> m_display;
    // The frame of the next block, written a block ahead; as large as the send buffer.
    std::unique_ptr<std::uint8_t[]> m_blockBuffer;
    struct NextBlock
    {
        std::uint32_t count;
        std::uint16_t sum;  // Checksum16 of the block
        std::uint32_t bits; // of the frame
    };
    std::optional<NextBlock> m_next;
    std::uint32_t m_blockSize;
    std::uint32_t m_sendBufferSize;
    bool m_hasDisplay;
    bool m_displayShowsText = false;
    int m_displayedProgress = -1; // the last value that the display took; -1 before the first
    bool m_result = false;
    Tarn::CReportedError m_reportedError;
    Pause m_pause;
    Tarn::CRequestSender<ITState> m_requests{*this, *this, m_state, kTraceEngine, "transfer"};
};

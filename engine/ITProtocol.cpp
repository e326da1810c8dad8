#include "engine/ITProtocol.h"

#include "engine/IITFinish.h"
#include "engine/IProgress.h"
#include "protocol/Checksum16.h"
#include "protocol/Latin1.h"
#include "protocol/ui/UIProtocol.h"
#include "usb/PortUSB.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <wx/translation.h>

using namespace Tarn::Protocol::IT;
using Kelm::Protocol::UI::CUIProtocol;

namespace
{

// The only memory that receives the OS image.
constexpr std::uint16_t kFlashArea = 0;
constexpr std::uint16_t kFlashEntry = 0;

// The gauge's share of each phase.
constexpr int kEraseSpan = 30;
constexpr int kErasedProgress = 50;
constexpr int kSendBase = 30;
constexpr int kSendSpan = 70;

// part / whole of span, truncated toward zero; a whole of 0 counts as done.
int Scaled(std::uint32_t part, std::uint32_t whole, int span)
{
    // In double, 0 / 0 is NaN, and converting that to int is undefined.
    if (whole == 0)
        return span;
    // Dividing as double keeps the fraction: 3 of 8 sectors over a span of 30 is 11.25, which
    // gives 11, where integer division would give 0.
    return static_cast<int>(static_cast<double>(part) / whole * span);
}

wxString Broken(const wxString& what, int state)
{
    return wxString::Format("%s State seems broken (%d).", what, state);
}

} // namespace

CITProtocol::CITProtocol(Kelm::Port::CPortUSB* port, IITFinish* finish, IProgress* progress,
                         std::uint8_t* sendBuffer, std::uint32_t sendBufferSize, bool display,
                         std::uint32_t itVersion, Pause pause)
    : CITBase(port, itVersion), m_progress(progress), m_finish(finish), m_port(port),
      m_blockSize(sendBufferSize > kDataFrameOverhead
                      ? std::min(kMaxBlockSize, sendBufferSize - kDataFrameOverhead)
                      : 0),
      m_sendBufferSize(sendBufferSize), m_hasDisplay(display),
      m_pause(pause ? std::move(pause)
                    : Pause([](std::chrono::milliseconds length)
                            { std::this_thread::sleep_for(length); }))
{
    m_blockBuffer = std::make_unique<std::uint8_t[]>(m_sendBufferSize);
    m_requests.SetBuffer(sendBuffer, sendBufferSize);
}

wxString CITProtocol::FramesTooSmallText(std::uint32_t frameSize)
{
    return wxString::Format(_("Error: Frames of only %u bytes leave no room for update data."),
                            frameSize);
}

CITProtocol::~CITProtocol()
{
    // The port is used here, so it must outlive this object.
    m_port->UnregisterProtocol(this);
}

void CITProtocol::Fail(const wxString& text)
{
    m_progress->ShowMessage(text);
    Enter(ITFailed);
}

wxString CITProtocol::Product() const
{
    const Kelm::USB::CDeviceCapabilities* caps = m_port->GetDeviceCaps();
    return caps != nullptr ? Tarn::FromLatin1(caps->product) : _("instrument");
}

// Gate for the answers to Ask and to data blocks. The timer stops whether or not the answer fits;
// an answer in the wrong state fails the transfer, and the caller must then return without
// touching the state.
bool CITProtocol::Awaited(const char* answer, ITState state)
{
    StopTimeout();
    if (m_state == state)
        return true;
    Fail(Broken(wxString::Format("Unexpected %s message.", answer), m_state));
    return false;
}

bool CITProtocol::StartTransfer(const std::uint8_t* data, std::uint32_t length)
{
    m_data = data;
    m_total = length;
    m_result = false;
    if (m_sendBufferSize < kMinFrameSize)
    {
        Enter(ITFailed);
        m_progress->SetStatusText(FramesTooSmallText(m_sendBufferSize));
        return true;
    }
    if (!m_hasDisplay)
    {
        QueryLayout();
        return true;
    }
    Enter(OpeningDisplay);
    m_display.reset();
    m_display = std::make_unique<CUIProtocol>(m_port, this);
    m_display->QueryInfo();
    return true;
}

void CITProtocol::OnInfoRecevied(bool, std::uint32_t count,
                                 const Tarn::Protocol::UI::DisplayElement* elements)
{
    // One element whose value starts with 0 is enough to have texts sent later; an empty list
    // leaves only progress.
    m_displayShowsText = std::any_of(elements, elements + count,
                                     [](const auto& element) { return element.value[0] == 0; });
    if (m_state != OpeningDisplay)
    {
        Fail(Broken("Unexpected OnInfoRecevied.", m_state));
        return;
    }
    // When a request went out, AfterUIBegin is left to its answer. Otherwise no answer is due, and
    // calling it here keeps the update from stalling.
    if (m_display->Begin() != CUIProtocol::RequestSent)
        AfterUIBegin(true);
}

void CITProtocol::AfterUIBegin(bool)
{
    if (m_state != OpeningDisplay)
    {
        Fail(Broken("Unexpected AfterUIBegin.", m_state));
        return;
    }
    // A display that refused the session only shows nothing; the update goes on without it.
    QueryLayout();
}

void CITProtocol::QueryLayout()
{
    CQryInfo msg(this);
    m_requests.Ask(msg, WaitInfo);
}

void CITProtocol::OnRpyInfo(const CRpyInfo& msg)
{
    if (!Awaited("CRpyInfo", WaitInfo))
        return;
    const MemoryArea& flash = msg.areas[kFlashArea];
    const MemoryEntry& memory = flash.entries[kFlashEntry];
    // An entry of no sectors is no memory either, not one that the file is too big for.
    if (flash.count == 0 || memory.sectors == 0)
    {
        Fail(wxString::Format(_("ERROR: The %s reported no flash memory."), Product()));
        return;
    }
    if (memory.sectorSize == 0)
    {
        Enter(ITFailed);
        m_progress->SetStatusText(_("Error: The instrument reports flash sectors of 0 bytes."));
        return;
    }
    m_targetAddress = memory.address;
    m_eraseCount = static_cast<std::uint32_t>(
        std::ceil(static_cast<double>(m_total) / static_cast<double>(memory.sectorSize)));
    m_eraseIndex = 0;
    if (m_eraseCount > memory.sectors)
    {
        Enter(ITFailed);
        m_progress->SetStatusText(
            wxString::Format(_("Error: File is too big! Memory is only %u KB."),
                             (memory.sectors * memory.sectorSize) >> 10));
        return;
    }
    if (!m_hasDisplay)
    {
        EraseFirst();
        return;
    }
    if (m_displayShowsText)
    {
        Enter(ShowingEraseText);
        m_display->Text("Erasing...");
        AfterUIText();
        return;
    }
    DisplayProgress(0, ShowingFirstEraseProgress);
}

void CITProtocol::AfterUIText()
{
    switch (m_state)
    {
    case ShowingEraseText:
        DisplayProgress(0, ShowingFirstEraseProgress);
        break;
    case ShowingReceiveText:
        BeginTransfer();
        break;
    default:
        Fail(Broken("Unexpected AfterUIText.", m_state));
        break;
    }
}

// Updates the gauge and then continues the work, so callers must return right after it. The value
// of showing selects the step that follows, with or without a display.
void CITProtocol::ShowProgress(int percent, ITState showing)
{
    m_progress->SetProgress(percent);
    if (m_hasDisplay)
        DisplayProgress(percent, showing);
    else
        AfterProgress(showing);
}

void CITProtocol::DisplayProgress(int percent, ITState showing)
{
    Enter(showing);
    // The display keeps a value until it is given another: the same one again would be a frame
    // for each block that changes nothing on the instrument.
    if (percent != m_displayedProgress &&
        m_display->Progress(static_cast<std::uint32_t>(percent)) ==
            Kelm::Protocol::UI::CUIProtocol::RequestSent)
        m_displayedProgress = percent;
    // A send that failed has left another state.
    AfterProgress(m_state);
}

void CITProtocol::AfterProgress(ITState shown)
{
    switch (shown)
    {
    case ShowingDataProgress:
        SendNextData();
        break;
    case ShowingFirstEraseProgress:
        EraseFirst();
        break;
    case ShowingEraseProgress:
        EraseNext();
        break;
    default:
        Fail(_("ERROR: Progress sending failed"));
        break;
    }
}

void CITProtocol::EraseFirst()
{
    m_progress->ShowMessage(_("Freeing space for update..."));
    m_progress->SetProgress(0);
    EraseNext();
}

void CITProtocol::EraseNext()
{
    CReqErase msg(this);
    msg.area = kFlashArea;
    msg.entry = kFlashEntry;
    msg.sector = m_eraseIndex;
    m_requests.Ask(msg, WaitErase);
}

void CITProtocol::OnAckErase(const CAckErase& msg)
{
    if (!Awaited("CAckErase", WaitErase))
        return;
    if (msg.result != 0)
    {
        m_progress->SetStatusText(wxString::Format(_("Erase sector %u failed"), m_eraseIndex));
        Enter(ITFailed);
        return;
    }
    ++m_eraseIndex;
    if (m_eraseIndex < m_eraseCount)
    {
        ShowProgress(Scaled(m_eraseIndex, m_eraseCount, kEraseSpan), ShowingEraseProgress);
        return;
    }
    m_progress->SetProgress(kErasedProgress);
    m_pause(kAfterErasePause);
    if (!m_displayShowsText)
    {
        BeginTransfer();
        return;
    }
    Enter(ShowingReceiveText);
    m_display->Text("Receiving...");
    AfterUIText();
}

void CITProtocol::BeginTransfer()
{
    m_progress->ShowMessage(_("Sending update..."));
    m_result = false;
    m_dataSum = 0;
    m_remaining = m_total;
    m_offset = 0;
    m_next.reset();
    CReqXfrBegin msg(this);
    msg.area = kFlashArea;
    msg.entry = kFlashEntry;
    msg.address = m_targetAddress;
    msg.length = m_total;
    m_requests.Ask(msg, WaitXfrBegin);
}

void CITProtocol::OnAckXfrBegin(const CAckXfrBegin& msg)
{
    if (!Awaited("CAckXfrBegin", WaitXfrBegin))
        return;
    if (msg.result != 0)
    {
        Fail(_("ERROR: Unable to initiate data transfer."));
        return;
    }
    // The first block goes out exactly as if a block had just been acknowledged.
    Enter(WaitXfrData);
    CAckXfrData first(this);
    first.result = 0;
    OnAckXfrData(first);
}

void CITProtocol::OnAckXfrData(const CAckXfrData& msg)
{
    if (!Awaited("CAckXfrData", WaitXfrData))
        return;
    if (msg.result != 0)
    {
        Fail(wxString::Format(_("ERROR: The %s refused update data (result %u)."), Product(),
                              unsigned{msg.result}));
        return;
    }
    ShowProgress(kSendBase + Scaled(m_total - m_remaining, m_total, kSendSpan),
                 ShowingDataProgress);
}

void CITProtocol::SendNextData()
{
    if (m_remaining == 0)
    {
        CReqXfrEnd msg(this);
        msg.checksum = static_cast<std::uint16_t>(m_dataSum);
        m_requests.Ask(msg, WaitXfrEnd);
        return;
    }
    if (!m_next)
        WriteNextBlock();
    const NextBlock block = *m_next;
    m_next.reset();
    m_dataSum += block.sum;
    m_offset += block.count;
    m_remaining -= block.count;
    Tarn::CBitStreamO stream(m_blockBuffer.get(), m_sendBufferSize * 8);
    stream.SetPos(block.bits);
    m_requests.Ask(stream, WaitXfrData);
    // The instrument takes a while over each block: the next frame is written meanwhile, so that
    // it can leave as soon as this one is acknowledged.
    if (m_state == WaitXfrData && m_remaining > 0)
        WriteNextBlock();
}

void CITProtocol::WriteNextBlock()
{
    // The last block may be shorter: with blocks of 1,000 bytes and 300 remaining, it carries 300.
    // SendNextData calls this only while bytes remain, so a block is not empty.
    const std::uint32_t count = std::min(m_blockSize, m_remaining);
    CReqXfrData msg(this);
    msg.count = count;
    msg.data = m_data + m_offset;
    Tarn::CBitStreamO stream(m_blockBuffer.get(), m_sendBufferSize * 8);
    msg.Write(stream);
    // The end position in bits is kept because the stream itself is gone when the frame is sent.
    m_next = NextBlock{count, Tarn::Checksum16(m_data + m_offset, count, 0), stream.GetPos()};
}

void CITProtocol::OnAckXfrEnd(const CAckXfrEnd& msg)
{
    if (!Awaited("CAckXfrEnd", WaitXfrEnd))
        return;
    if (msg.result != 0)
    {
        Fail(wxString::Format(_("ERROR: The %s refused the end of the update (result %u)."),
                              Product(), unsigned{msg.result}));
        return;
    }
    Enter(ITDone);
    m_result = true;
    Finish();
}

void CITProtocol::Finish()
{
    // With the closing request sent, the report waits for AfterUIEnd; otherwise it is made here.
    // Either way this path reports once.
    if (m_hasDisplay && m_display->End() == CUIProtocol::RequestSent)
        return;
    m_finish->ITProtocolFinished(m_result);
}

void CITProtocol::AfterUIEnd(bool)
{
    m_finish->ITProtocolFinished(m_result);
}

void CITProtocol::OnAckReset(const CAckReset&)
{
    StopTimeout();
}

void CITProtocol::OnDisconnect()
{
    // Only the timer is stopped, so that no missing reply is reported for a device that has gone;
    // the state stays as it was.
    StopTimeout();
}

void CITProtocol::OnError(const Tarn::PortError& error)
{
    // After the acknowledged end the instrument restarts, and the errors of its going away are
    // expected.
    if (m_state == ITDone)
        return;
    if (!m_reportedError.ReportOnce(error, m_state == ITFailed))
        return;
    Fail(wxString::Format("CITProtocol::OnError %u (%s)", error.code, GetErrorText(error)));
}

void CITProtocol::OnTimeout()
{
    Enter(ITFailed);
    m_progress->ShowMessage(_("ERROR: Timeout: No reply from synth"));
    m_result = false;
}

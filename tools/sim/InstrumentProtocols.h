#pragma once

#include "protocol/PortBase.h"
#include "protocol/ctrl/CtrlBase.h"
#include "protocol/it/ITBase.h"
#include "protocol/ui/UIBase.h"
#include "tools/sim/SimOptions.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The instrument's side of the three protocols. Everything here runs on the device node's server
// thread, one frame at a time.
namespace Sim
{

namespace Ctrl = Tarn::Protocol::Ctrl;
namespace IT = Tarn::Protocol::IT;
namespace UI = Tarn::Protocol::UI;

class CSimInstrument;

// Results that the instrument's acknowledgements carry; 0 is success.
enum Result : std::uint16_t
{
    kResultOk = 0,
    kResultBadTarget = 1,        // no such area, entry or sector, or a range outside the memory
    kResultNotErased = 2,        // a write into flash that is not erased
    kResultNoTransfer = 3,       // data or end without a begun transfer
    kResultTooMuchData = 4,      // more data than the begin announced
    kResultChecksumMismatch = 5, // the byte sum of the end differs from the data received
    kResultDataMissing = 6,      // the end came before all announced data
    kResultFlashFileError = 7,   // the flash file could not be written
    kResultNotSupported = 8,     // a request that this instrument does not carry out
};

// What the faults make of one reply.
struct ReplyTurn
{
    std::optional<std::uint16_t> failure; // the result to answer instead of carrying out the step
    std::set<ReplyFaultKind> faults;      // the others that apply
    std::vector<std::uint32_t> strays;    // acknowledgements that follow the reply, unasked

    bool Has(ReplyFaultKind kind) const { return faults.contains(kind); }
};

// The frame format of the USB port; sends through the device node.
class CInstrumentPort : public Tarn::CPortUSBBase
{
public:
    explicit CInstrumentPort(CSimInstrument& sim) : m_sim(sim) {}

    // 0, or -1 when the host could not be reached (LastError says why).
    int Send(Tarn::CProtocolBase* protocol, Tarn::CBitStreamO& stream) override;
    std::uint32_t GetMaxFrameSize() const override;
    wxString GetPortErrorText(const Tarn::PortError& error) const override;

    int LastError() const { return m_lastError; }

private:
    CSimInstrument& m_sim;
    int m_lastError = 0;
};

// What the three protocols share: the reply with its faults, and the line that each request
// prints.
class CProtocolSide
{
public:
    virtual ~CProtocolSide() = default;

protected:
    CProtocolSide(CSimInstrument& sim, const char* prefix) : m_sim(sim), m_prefix(prefix) {}

    // Sends reply, or what this turn's faults make of it, and prints one line: the request,
    // then what went back.
    void Answer(const std::string& request, Tarn::CMsgBase& reply, std::uint32_t replyId,
                const ReplyTurn& turn, const std::string& detail);
    // A request without a reply, or a message that the host should not send.
    void Note(const std::string& line);
    // A message that only the instrument sends, come from the host: noted, nothing more.
    void FromHost(const char* name);
    // The image transfer and display protocols are offered only by the update image, and only
    // when option gives them; a message of one that is not offered is noted and dropped.
    bool Offered(bool option, const char* protocol, const Tarn::MsgHeader& header);
    // Writes the reply of this protocol that goes out in place of replyId.
    virtual std::string WriteStandIn(std::uint32_t replyId, Tarn::CBitStreamO& stream) = 0;

    CSimInstrument& m_sim;
    const char* m_prefix;
};

class CInstrumentCtrl : public Ctrl::CCtrlBase, public CProtocolSide
{
public:
    CInstrumentCtrl(CInstrumentPort& port, CSimInstrument& sim);

    void OnReqSetSerial(const Ctrl::CReqSetSerial& msg) override;
    void OnQryVersionSpec(const Ctrl::CQryVersionSpec& msg) override;
    void OnReqBoot(const Ctrl::CReqBoot& msg) override;
    void OnReqReboot(const Ctrl::CReqReboot& msg) override;
    void OnQryProtocol(const Ctrl::CQryProtocol& msg) override;
    void OnQryVersion(const Ctrl::CQryVersion& msg) override;
    void OnAckSetSerial(const Ctrl::CAckSetSerial&) override { FromHost("CAckSetSerial"); }
    void OnRpyVersionSpec(const Ctrl::CRpyVersionSpec&) override { FromHost("CRpyVersionSpec"); }
    void OnRpyProtocol(const Ctrl::CRpyProtocol&) override { FromHost("CRpyProtocol"); }
    void OnRpyVersion(const Ctrl::CRpyVersion&) override { FromHost("CRpyVersion"); }

private:
    std::string WriteStandIn(std::uint32_t replyId, Tarn::CBitStreamO& stream) override;
};

class CInstrumentIT : public IT::CITBase, public CProtocolSide
{
public:
    // The first bytes of a transfer are held back until its byte sum has been verified, so that
    // only a complete and verified transfer can leave a valid container table in the flash.
    static constexpr std::uint32_t kHeldBack = 32;

    CInstrumentIT(CInstrumentPort& port, CSimInstrument& sim, std::uint32_t version);

    // Offered only by the update image.
    void Receive(Tarn::CBitStreamI& stream, const Tarn::MsgHeader& header) override;
    // A transfer in progress is lost (restart, unplug).
    void Abandon() { m_transfer = Transfer(); }

    void OnReqIdentify(const IT::CReqIdentify& msg) override;
    void OnReqUpdRefChecksum(const IT::CReqUpdRefChecksum& msg) override;
    void OnReqChecksum(const IT::CReqChecksum& msg) override;
    void OnReqMemWrite(const IT::CReqMemWrite& msg) override;
    void OnReqMemDump(const IT::CReqMemDump& msg) override;
    void OnReqReset(const IT::CReqReset& msg) override;
    void OnReqErase(const IT::CReqErase& msg) override;
    void OnReqXfrEnd(const IT::CReqXfrEnd& msg) override;
    void OnReqXfrData(const IT::CReqXfrData& msg) override;
    void OnReqXfrBegin(const IT::CReqXfrBegin& msg) override;
    void OnQryInfo(const IT::CQryInfo& msg) override;
    void OnAckIdentify(const IT::CAckIdentify&) override { FromHost("CAckIdentify"); }
    void OnAckUpdRefChecksum(const IT::CAckUpdRefChecksum&) override
    {
        FromHost("CAckUpdRefChecksum");
    }
    void OnRpyChecksum(const IT::CRpyChecksum&) override { FromHost("CRpyChecksum"); }
    void OnAckMemWrite(const IT::CAckMemWrite&) override { FromHost("CAckMemWrite"); }
    void OnAckMemDump(const IT::CAckMemDump&) override { FromHost("CAckMemDump"); }
    void OnAckReset(const IT::CAckReset&) override { FromHost("CAckReset"); }
    void OnAckErase(const IT::CAckErase&) override { FromHost("CAckErase"); }
    void OnAckXfrEnd(const IT::CAckXfrEnd&) override { FromHost("CAckXfrEnd"); }
    void OnAckXfrData(const IT::CAckXfrData&) override { FromHost("CAckXfrData"); }
    void OnAckXfrBegin(const IT::CAckXfrBegin&) override { FromHost("CAckXfrBegin"); }
    void OnRpyInfo(const IT::CRpyInfo&) override { FromHost("CRpyInfo"); }

private:
    struct Transfer
    {
        bool active = false;
        std::uint32_t start = 0; // flash offsets
        std::uint32_t next = 0;
        std::uint32_t remaining = 0;
        std::uint32_t heldEnd = 0; // bytes below this offset wait in held
        std::uint16_t sum = 0;
        std::vector<std::uint8_t> held;
    };

    std::string WriteStandIn(std::uint32_t replyId, Tarn::CBitStreamO& stream) override;
    // Answers a request that this instrument does not carry out with a Reply of that result.
    template <typename Reply>
    void NotSupported(const char* request);
    std::uint16_t Store(const std::uint8_t* data, std::uint32_t count);
    std::uint16_t Commit();

    Transfer m_transfer;
};

class CInstrumentUI : public UI::CUIBase, public CProtocolSide
{
public:
    CInstrumentUI(CInstrumentPort& port, CSimInstrument& sim);

    // Offered only by the update image.
    void Receive(Tarn::CBitStreamI& stream, const Tarn::MsgHeader& header) override;
    // The display shows the instrument's own screen again (restart, unplug).
    void Reset() { m_display = Display(); }

    void OnReqProgress(const UI::CReqProgress& msg) override;
    void OnReqText(const UI::CReqText& msg) override;
    void OnQryInfo(const UI::CQryInfo& msg) override;
    void OnReqEnd(const UI::CReqEnd& msg) override;
    void OnReqBegin(const UI::CReqBegin& msg) override;
    void OnRpyInfo(const UI::CRpyInfo&) override { FromHost("CRpyInfo"); }
    void OnAckEnd(const UI::CAckEnd&) override { FromHost("CAckEnd"); }
    void OnAckBegin(const UI::CAckBegin&) override { FromHost("CAckBegin"); }

private:
    struct Display
    {
        bool session = false;
        std::string text; // UTF-8
        std::optional<std::uint32_t> progress;
        std::uint32_t style = 0;
    };

    std::string WriteStandIn(std::uint32_t replyId, Tarn::CBitStreamO& stream) override;
    void Show();

    Display m_display;
};

// A Windows-1252 text as UTF-8; bytes that the code page leaves undefined become U+FFFD.
std::string FromWindows1252(const char* text);

} // namespace Sim

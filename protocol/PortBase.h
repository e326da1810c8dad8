#pragma once

#include "protocol/BitStream.h"

#include <array>
#include <cstdint>
#include <wx/string.h>

namespace Tarn
{

class CProtocolBase;

// A frame on the wire, every field big-endian:
//   0  u32  frame length L in bytes, counting this field and the CRC
//   4  u32  protocol number, 0 to 15
//   8  u32  protocol version of the sender
//  12  u32  message id
//  16       message body, L - 18 bytes
//  L-2 u16  CRC-16/CCITT-FALSE over bytes 0 to L - 3
inline constexpr std::uint32_t kFrameHeaderSize = 16;
inline constexpr std::uint32_t kFrameTrailerSize = 2;
inline constexpr std::uint32_t kProtocolSlots = 16;

// What the port found in the header of the frame being dispatched; valid during that dispatch only.
struct MsgHeader
{
    std::uint32_t protocol = 0;
    std::uint32_t version = 0;
    std::uint32_t id = 0;
    bool midi = false;        // the field codec's 7-bit mode; never set by a USB port
    std::uint32_t length = 0; // body length, L - 18
};

// Port error codes with fixed texts; every other code belongs to the concrete port.
enum PortErrorCode : std::uint32_t
{
    PortFailure = 1,
    MessageCRCError = 2,
    BufferSizeError = 3,
    UnknownProtocol = 4,
    UnregisteredProtocol = 5,
    SendFailed = 6,
    UnknownMessage = 7,
};

struct PortError
{
    std::uint32_t code = 0;
    std::uint32_t detail = 0; // 0 for frame checks; the USB layer's code for USB failures
};

// The port error that a driver reported last. A device that floods the pipe with broken frames
// would fill the status line with the same failure hundreds of times in a row; a driver that has
// failed reports it once.
class CReportedError
{
public:
    // Whether the driver reports error: always while it has not failed, and once it has, unless
    // error is the one reported last. An error to report is remembered as reported.
    bool ReportOnce(const PortError& error, bool failed)
    {
        if (failed && error.code == m_last.code && error.detail == m_last.detail)
            return false;
        m_last = error;
        return true;
    }

private:
    PortError m_last;
};

// The message port: a table of 16 protocols indexed by protocol number, the frame header and
// trailer, and the routing of received frames. An empty slot holds the shared CProtocolDummy, so a
// slot is never null. The port does not own its protocols; a protocol must be unregistered before
// it is destroyed. Everything here runs on the GUI thread, one frame at a time.
class CPortBase
{
public:
    CPortBase();
    CPortBase(const CPortBase&) = delete;
    CPortBase& operator=(const CPortBase&) = delete;
    virtual ~CPortBase();

    // Puts the protocol into the slot of its GetProtocolId, replacing whatever was there, and
    // answers that number. A null protocol or a number above 15 is not stored (the answer is then
    // kProtocolSlots or the number itself).
    virtual std::uint32_t RegisterProtocol(CProtocolBase* protocol);
    // Empties the slot of the protocol's number, whatever it held, and answers the number.
    virtual std::uint32_t UnregisterProtocol(CProtocolBase* protocol);

    // Checks one received frame and hands it to the protocol of its number. Answers 0, or the
    // port error code for which the frame was dropped; the concrete port reports that code.
    virtual std::uint32_t Receive(CBitStreamI& stream) = 0;
    // Sends the first GetPos / 8 bytes of the stream's buffer for the protocol. Answers what the
    // transport answers, -1 on failure (reported by the port through NotifyError).
    virtual int Send(CProtocolBase* protocol, CBitStreamO& stream) = 0;

    virtual std::uint32_t GetHeaderSize() const = 0;
    virtual std::uint32_t GetTrailerSize() const = 0;
    // The largest frame in bytes that the connected device accepts.
    virtual std::uint32_t GetMaxFrameSize() const = 0;
    // Texts of the codes that the concrete port defines.
    virtual wxString GetPortErrorText(const PortError& error) const = 0;

    // header may be null. The message id is not compared with the frame's: the protocol has
    // already chosen the message by it.
    virtual void ReadHeader(CProtocolBase* protocol, CBitStreamI& stream, std::uint32_t id,
                            MsgHeader* header) = 0;
    // Writes the header from bit 32 on (the length goes in with the trailer) and reports the
    // codec mode through midi when it is not null.
    virtual void WriteHeader(CProtocolBase* protocol, CBitStreamO& stream, std::uint32_t id,
                             bool* midi) = 0;
    virtual void ReadTrailer(CProtocolBase* protocol, CBitStreamI& stream) = 0;
    // Fills in the length field and appends the CRC.
    virtual void WriteTrailer(CProtocolBase* protocol, CBitStreamO& stream) = 0;

    // Codes 1 to 7 answer their fixed texts, every other code GetPortErrorText.
    wxString GetErrorText(const PortError& error) const;
    // True if this very object sits in one of the slots; never for null.
    bool IsRegistered(const CProtocolBase* protocol) const;

    // Each calls its notification on all 16 slots in the order 0 to 15, dummies included. A slot
    // is read when its turn comes, so a handler may unregister a protocol of a later slot.
    void NotifyConnect();
    void NotifyDisconnect();
    void NotifyError(const PortError& error);

protected:
    // protocol must be below kProtocolSlots.
    CProtocolBase* GetSlot(std::uint32_t protocol) const { return m_protocols[protocol]; }

    MsgHeader m_header;

private:
    std::array<CProtocolBase*, kProtocolSlots> m_protocols;
};

// The frame format of the USB port: header of 16 bytes, trailer of 2, 8-bit codec mode. Send and
// GetPortErrorText are left to the port on the real transport.
class CPortUSBBase : public CPortBase
{
public:
    // Frame checks, in this order: a block shorter than 18 bytes or whose length field differs
    // from its size answers BufferSizeError (a short block's fields are not read); a wrong CRC
    // MessageCRCError; a protocol number above 15 UnknownProtocol. A good frame goes to the
    // protocol in its slot (the dummy drops it) and answers 0.
    std::uint32_t Receive(CBitStreamI& stream) override;

    std::uint32_t GetHeaderSize() const override { return kFrameHeaderSize; }
    std::uint32_t GetTrailerSize() const override { return kFrameTrailerSize; }
    std::uint32_t GetMaxFrameSize() const override { return 0; }

    void ReadHeader(CProtocolBase* protocol, CBitStreamI& stream, std::uint32_t id,
                    MsgHeader* header) override;
    void WriteHeader(CProtocolBase* protocol, CBitStreamO& stream, std::uint32_t id,
                     bool* midi) override;
    // Skips the CRC, which Receive has already checked.
    void ReadTrailer(CProtocolBase* protocol, CBitStreamI& stream) override;
    void WriteTrailer(CProtocolBase* protocol, CBitStreamO& stream) override;

protected:
    // For the trace: the frame that the port has just handed on for sending. A frame may be
    // written well before it is sent, or never sent at all.
    static void TraceSent(const CProtocolBase* protocol, const CBitStreamO& stream);
};

} // namespace Tarn

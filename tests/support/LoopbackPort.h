#pragma once

#include "protocol/PortBase.h"
#include "protocol/ProtocolBase.h"

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>
#include <wx/string.h>

namespace TestSupport
{

// A message port for tests that keeps the frames its protocols send and takes received blocks
// from the test, so that a protocol can be driven frame by frame. Frame checks and dispatch are the
// real ones of CPortUSBBase. Two loopback ports make a link: ForwardTo hands the oldest frame sent
// on one to the other. Nothing is delivered on its own, so handlers never run inside Send.
class CLoopbackPort : public Tarn::CPortUSBBase
{
public:
    using Frame = std::vector<std::uint8_t>;

    // Keeps a copy of the frame and answers its sequence number (1, 2, ...). While FailSends is
    // set it keeps nothing, reports SendFailed through NotifyError and answers -1, as a port does
    // whose transport failed.
    int Send(Tarn::CProtocolBase*, Tarn::CBitStreamO& stream) override
    {
        if (m_failSends)
        {
            Report({Tarn::SendFailed, 0});
            return -1;
        }
        const std::uint8_t* bytes = stream.GetBuffer();
        m_sent.emplace_back(bytes, bytes + stream.GetPos() / 8);
        return ++m_sequence;
    }

    wxString GetPortErrorText(const Tarn::PortError& error) const override
    {
        return wxString::Format("Loopback error %u", error.code);
    }

    // A protocol registered while the port is open learns of it at once, as on the USB port.
    std::uint32_t RegisterProtocol(Tarn::CProtocolBase* protocol) override
    {
        const std::uint32_t number = CPortUSBBase::RegisterProtocol(protocol);
        if (m_open && protocol != nullptr)
            protocol->OnConnect();
        return number;
    }

    std::uint32_t GetMaxFrameSize() const override { return m_maxFrameSize; }

    void ReadHeader(Tarn::CProtocolBase* protocol, Tarn::CBitStreamI& stream, std::uint32_t id,
                    Tarn::MsgHeader* header) override
    {
        CPortUSBBase::ReadHeader(protocol, stream, id, header);
        if (header != nullptr)
            header->midi = m_midi;
    }

    void WriteHeader(Tarn::CProtocolBase* protocol, Tarn::CBitStreamO& stream, std::uint32_t id,
                     bool* midi) override
    {
        CPortUSBBase::WriteHeader(protocol, stream, id, midi);
        if (midi != nullptr)
            *midi = m_midi;
    }

    // Hands one received block to the frame check and dispatch, as the USB port does with a bulk
    // block: a rejected frame is reported through NotifyError. Answers Receive's code.
    std::uint32_t Deliver(const std::uint8_t* bytes, std::size_t count)
    {
        // A size in bits must fit the stream's 32-bit size.
        if (count > 0x1FFFFFFFu)
        {
            Report({Tarn::BufferSizeError, 0});
            return Tarn::BufferSizeError;
        }
        Tarn::CBitStreamI stream(bytes, static_cast<std::uint32_t>(count * 8));
        const std::uint32_t code = Receive(stream);
        if (code != 0)
            Report({code, 0});
        return code;
    }
    std::uint32_t Deliver(const Frame& frame) { return Deliver(frame.data(), frame.size()); }

    // Moves the oldest frame sent on this port into peer; false when none is waiting.
    bool ForwardTo(CLoopbackPort& peer)
    {
        if (m_sent.empty())
            return false;
        const Frame frame = TakeSent();
        peer.Deliver(frame);
        return true;
    }

    void Open()
    {
        m_open = true;
        NotifyConnect();
    }
    void Close()
    {
        m_open = false;
        NotifyDisconnect();
    }

    std::size_t SentCount() const { return m_sent.size(); }
    Frame TakeSent()
    {
        Frame frame = std::move(m_sent.front());
        m_sent.pop_front();
        return frame;
    }
    // The errors that this port reported to its protocols, oldest first.
    const std::vector<Tarn::PortError>& GetReported() const { return m_reported; }

    void SetMaxFrameSize(std::uint32_t size) { m_maxFrameSize = size; }
    // Frames are still framed as on USB, but the messages use the field codec's 7-bit mode.
    void SetMIDIMode(bool midi) { m_midi = midi; }
    void FailSends(bool fail) { m_failSends = fail; }

private:
    void Report(const Tarn::PortError& error)
    {
        m_reported.push_back(error);
        NotifyError(error);
    }

    std::deque<Frame> m_sent;
    std::vector<Tarn::PortError> m_reported;
    int m_sequence = 0;
    std::uint32_t m_maxFrameSize = 65558;
    bool m_midi = false;
    bool m_failSends = false;
    bool m_open = false;
};

} // namespace TestSupport

#pragma once

#include "protocol/BitStream.h"
#include "protocol/PortBase.h"

#include <cstddef>
#include <cstdint>
#include <wx/string.h>

namespace Tarn
{

// The base of every protocol: its number, the version written into every frame it sends, and the
// port it sends through (not owned). Each protocol base turns received frames into messages and
// hands them to one handler per message. Every operation runs on the GUI thread.
class CProtocolBase
{
public:
    CProtocolBase(CPortBase* port, std::uint32_t version);
    CProtocolBase(const CProtocolBase&) = delete;
    CProtocolBase& operator=(const CProtocolBase&) = delete;
    virtual ~CProtocolBase() = default;

    // A frame that this protocol sent has left, with the value that the port's transport reports.
    // Called only for a protocol that wants it (WantsSendComplete): each call is an event of the
    // GUI thread for every frame sent.
    virtual void OnSendComplete(int value);
    // Whether OnSendComplete is to be called; no protocol of the program needs it.
    virtual bool WantsSendComplete() const;
    // The message factory: stream is positioned at the first body byte of a frame of this
    // protocol's number, header describes the frame.
    virtual void Receive(CBitStreamI& stream, const MsgHeader& header) = 0;
    // The port's transport has opened, has closed, has failed or dropped a received frame.
    virtual void OnConnect();
    virtual void OnDisconnect();
    virtual void OnError(const PortError& error);
    // 0 to 15.
    virtual std::uint32_t GetProtocolId() const = 0;

    // Hands a written frame to the port and answers the port's answer. A stream that failed while
    // the frame was written is not sent: the port reports SendFailed through NotifyError and the
    // answer is -1, as for a transport failure. Without a port the answer is -1.
    int Send(CBitStreamO& stream);
    wxString GetErrorText(const PortError& error) const;

    // Forwards to the port's framing; without a port, the stream fails.
    void WriteHeader(CBitStreamO& stream, std::uint32_t id, bool* midi);
    void ReadHeader(CBitStreamI& stream, std::uint32_t id, MsgHeader* header);
    void WriteTrailer(CBitStreamO& stream);
    void ReadTrailer(CBitStreamI& stream);

    std::uint32_t GetVersion() const { return m_version; }
    CPortBase* GetPort() const { return m_port; }

protected:
    // Decodes a Msg from a received body and hands it to handler. A body too short for the
    // message fails the stream while it is read; such a frame is dropped like an unknown id, so
    // no handler ever sees fields from outside the frame.
    template <typename Msg, typename Protocol>
    void Dispatch(CBitStreamI& stream, void (Protocol::*handler)(const Msg&))
    {
        Msg msg(this);
        msg.Read(stream);
        if (!stream.HasFailed())
            (static_cast<Protocol*>(this)->*handler)(msg);
    }

    // The message factory of a protocol base: decodes the message of the handlers' that has this
    // id and hands it to its handler, as Dispatch does; an id that none of them has is dropped.
    template <typename Protocol, typename... Msgs>
    void DispatchById(CBitStreamI& stream, std::uint32_t id,
                      void (Protocol::*... handlers)(const Msgs&))
    {
        // As a switch over the ids would, refuse two handlers for one id.
        static_assert(DistinctIds<Msgs...>());
        (DispatchIf(stream, id, handlers) || ...);
    }

private:
    template <typename Msg, typename Protocol>
    bool DispatchIf(CBitStreamI& stream, std::uint32_t id, void (Protocol::*handler)(const Msg&))
    {
        if (id != Msg::kId)
            return false;
        Dispatch(stream, handler);
        return true;
    }

    template <typename... Msgs>
    static consteval bool DistinctIds()
    {
        const std::uint32_t ids[] = {Msgs::kId...};
        for (std::size_t i = 0; i < sizeof...(Msgs); ++i)
        {
            for (std::size_t j = i + 1; j < sizeof...(Msgs); ++j)
            {
                if (ids[i] == ids[j])
                    return false;
            }
        }
        return true;
    }

    std::uint32_t m_version;
    CPortBase* m_port;
};

} // namespace Tarn

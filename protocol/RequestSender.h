#pragma once

#include "protocol/BitStream.h"
#include "protocol/MsgBase.h"
#include "protocol/ProtocolBase.h"
#include "protocol/TimeoutHandler.h"
#include "protocol/Trace.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace Tarn
{

// How long a request that expects an answer waits for it.
inline constexpr int kRequestTimeoutMs = 60000;

// The requests of one protocol driver, sent as every driver sends them: the request is written
// into the send buffer, the driver enters its new state, the frame goes to the port, and a request
// that expects an answer starts the driver's timeout. The state comes before the send: a send that
// fails at once is reported through OnError within the send, and OnError must find the new state.
//
// Every change of the driver's state goes through Enter, traced by the numbers that the driver's
// texts show. The state, the timeout and the protocol stay the driver's; the sender is told where
// they are. Everything runs on the GUI thread.
template <typename State>
class CRequestSender
{
public:
    // What entering a state does beside the change itself.
    using Entered = std::function<void(State)>;

    // protocol sends the frames and timeout waits for the answers (both usually the driver
    // itself); state is the driver's state. None is owned; all must outlive the sender. The trace
    // lines of the state's changes go to mask and begin with driver.
    CRequestSender(CProtocolBase& protocol, CTimeoutHandler& timeout, State& state,
                   const char* mask, const char* driver, Entered entered = {})
        : m_protocol(protocol), m_timeout(timeout), m_state(state), m_mask(mask), m_driver(driver),
          m_entered(std::move(entered))
    {
    }

    // Where the requests are written; not owned. A driver that replaces its buffer says so again.
    void SetBuffer(std::uint8_t* buffer, std::uint32_t size)
    {
        m_buffer = buffer;
        m_bufferSize = size;
    }

    void Enter(State state)
    {
        TARN_TRACE(m_mask, "%s: state %d -> %d", m_driver, static_cast<int>(m_state),
                   static_cast<int>(state));
        m_state = state;
        if (m_entered)
            m_entered(state);
    }

    // A request that expects its answer within kRequestTimeoutMs.
    void Ask(CMsgBase& msg, State state)
    {
        CBitStreamO stream = Write(msg);
        Ask(stream, state);
    }
    // The same for a frame that the driver has written already, into a buffer of its own.
    void Ask(CBitStreamO& written, State state)
    {
        Send(written, state);
        m_timeout.StartTimeout(kRequestTimeoutMs);
    }
    // A request that expects no answer, or none within a time limit: no timeout starts.
    void Send(CMsgBase& msg, State state)
    {
        CBitStreamO stream = Write(msg);
        Send(stream, state);
    }
    // The same in the state the driver is in.
    void Send(CMsgBase& msg)
    {
        CBitStreamO stream = Write(msg);
        m_protocol.Send(stream);
    }

private:
    CBitStreamO Write(CMsgBase& msg) const
    {
        CBitStreamO stream(m_buffer, m_bufferSize * 8);
        msg.Write(stream);
        return stream;
    }
    void Send(CBitStreamO& written, State state)
    {
        Enter(state);
        m_protocol.Send(written);
    }

    CProtocolBase& m_protocol;
    CTimeoutHandler& m_timeout;
    State& m_state;
    const char* m_mask;
    const char* m_driver;
    Entered m_entered;
    std::uint8_t* m_buffer = nullptr;
    std::uint32_t m_bufferSize = 0;
};

} // namespace Tarn

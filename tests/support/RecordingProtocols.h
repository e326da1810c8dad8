/*
 * Builds protocol classes that note what they receive, for tests that check which messages arrive.
 * CRecording joins a protocol base with CRecorder and puts itself on the port; the concrete
 * classes override message handlers, mostly through one macro, to pass the message to Record. A
 * test then reads the public records or calls Last with the type it expects. There is no lock, so
 * handlers and checks must not run at the same time.
 */
#pragma once

#include "protocol/ctrl/CtrlBase.h"
#include "protocol/it/ITBase.h"
#include "protocol/ui/UIBase.h"

#include <memory>
#include <string>
#include <vector>

namespace TestSupport
{

// What a recording protocol has seen: the handlers and notifications in the order called, a copy
// of the last message, and copies of the bytes that a message's block or text pointed at (taken
// during the handler call, while they are valid).
class CRecorder
{
public:
    std::vector<std::string> calls;
    std::vector<Tarn::PortError> errors;
    std::vector<std::uint8_t> lastBlock;
    std::string lastText;

    template <typename Msg>
    const Msg* Last() const
    {
        // Gives null when nothing was recorded or the latest message has another type, so an
        // earlier message of type Msg is not found. The pointer is good until the next Record
        // replaces the copy.
        return dynamic_cast<const Msg*>(m_last.get());
    }

protected:
    template <typename Msg>
    void Record(const char* handler, const Msg& msg)
    {
        calls.emplace_back(handler);
        // Copied under its own static type, so no fields are sliced off. Pointers inside the
        // message are copied as they are, which is why blocks are saved separately.
        m_last = std::make_shared<Msg>(msg);
    }
    void RecordBlock(const std::uint8_t* data, std::uint32_t count)
    {
        // A zero count leaves lastBlock empty; a message without a block does not touch it, so it
        // may date from an earlier message.
        lastBlock.assign(data, data + count);
    }

private:
    std::shared_ptr<const Tarn::CMsgBase> m_last;
};

// A protocol of base Base that records every handler call and notification. It registers itself
// on its port when built and leaves its slot when destroyed, unless another protocol has taken it.
template <typename Base>
class CRecording : public Base, public CRecorder
{
public:
    template <typename... Args>
    explicit CRecording(Tarn::CPortBase* port, Args... args) : Base(port, args...)
    {
        // Registration comes after both bases are built, because a port that is already open may
        // call OnConnect at once, as CLoopbackPort does, and that call appends to calls.
        port->RegisterProtocol(this);
    }
    ~CRecording() override
    {
        // The destructor uses the port, so the port must outlive the protocol.
        if (this->GetPort()->IsRegistered(this))
            this->GetPort()->UnregisterProtocol(this);
    }

    void OnConnect() override { calls.emplace_back("OnConnect"); }
    void OnDisconnect() override { calls.emplace_back("OnDisconnect"); }
    void OnError(const Tarn::PortError& error) override
    {
        calls.emplace_back("OnError");
        errors.push_back(error);
    }
};

// CENDRA_RECORD(QryInfo) defines OnQryInfo(const CQryInfo&). The message class is looked up in the
// namespace around the use, so IT and UI can both have a QryInfo; override turns a name without a
// matching base handler into a compile error.
#define CENDRA_RECORD(Name)                                                                        \
    void On##Name(const C##Name& msg) override                                                     \
    {                                                                                              \
        Record("On" #Name, msg);                                                                   \
    }

namespace CtrlRecording
{
using namespace Tarn::Protocol::Ctrl;

class CRecordingCtrl : public CRecording<CCtrlBase>
{
public:
    using CRecording::CRecording;
    CENDRA_RECORD(ReqSetSerial)
    CENDRA_RECORD(QryVersionSpec)
    CENDRA_RECORD(ReqBoot)
    CENDRA_RECORD(ReqReboot)
    CENDRA_RECORD(QryProtocol)
    CENDRA_RECORD(QryVersion)
    CENDRA_RECORD(AckSetSerial)
    CENDRA_RECORD(RpyVersionSpec)
    CENDRA_RECORD(RpyProtocol)
    CENDRA_RECORD(RpyVersion)
};
} // namespace CtrlRecording

namespace ITRecording
{
using namespace Tarn::Protocol::IT;

class CRecordingIT : public CRecording<CITBase>
{
public:
    using CRecording::CRecording;
    CENDRA_RECORD(ReqIdentify)
    CENDRA_RECORD(ReqUpdRefChecksum)
    CENDRA_RECORD(ReqChecksum)
    CENDRA_RECORD(ReqMemDump)
    CENDRA_RECORD(ReqReset)
    CENDRA_RECORD(ReqErase)
    CENDRA_RECORD(ReqXfrEnd)
    CENDRA_RECORD(ReqXfrBegin)
    CENDRA_RECORD(QryInfo)
    CENDRA_RECORD(AckIdentify)
    CENDRA_RECORD(AckUpdRefChecksum)
    CENDRA_RECORD(RpyChecksum)
    CENDRA_RECORD(AckMemWrite)
    CENDRA_RECORD(AckReset)
    CENDRA_RECORD(AckErase)
    CENDRA_RECORD(AckXfrEnd)
    CENDRA_RECORD(AckXfrData)
    CENDRA_RECORD(AckXfrBegin)
    CENDRA_RECORD(RpyInfo)

    void OnReqMemWrite(const CReqMemWrite& msg) override
    {
        // Written out, as are OnReqXfrData and OnAckMemDump, because the macro would not save the
        // block.
        Record("OnReqMemWrite", msg);
        RecordBlock(msg.data, msg.count);
    }
    void OnReqXfrData(const CReqXfrData& msg) override
    {
        Record("OnReqXfrData", msg);
        RecordBlock(msg.data, msg.count);
    }
    void OnAckMemDump(const CAckMemDump& msg) override
    {
        Record("OnAckMemDump", msg);
        RecordBlock(msg.data, msg.count);
    }
};
} // namespace ITRecording

namespace UIRecording
{
using namespace Tarn::Protocol::UI;

class CRecordingUI : public CRecording<CUIBase>
{
public:
    using CRecording::CRecording;
    CENDRA_RECORD(ReqProgress)
    CENDRA_RECORD(QryInfo)
    CENDRA_RECORD(ReqEnd)
    CENDRA_RECORD(ReqBegin)
    CENDRA_RECORD(RpyInfo)
    CENDRA_RECORD(AckEnd)
    CENDRA_RECORD(AckBegin)

    void OnReqText(const CReqText& msg) override
    {
        // Written out because the macro would record the message but leave lastText as it was.
        Record("OnReqText", msg);
        lastText = msg.text;
    }
};
} // namespace UIRecording

#undef CENDRA_RECORD

using CtrlRecording::CRecordingCtrl;
using ITRecording::CRecordingIT;
using UIRecording::CRecordingUI;

} // namespace TestSupport

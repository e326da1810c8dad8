#pragma once

#include "protocol/ProtocolBase.h"
#include "protocol/ctrl/CtrlMessages.h"

namespace Tarn::Protocol::Ctrl
{

// The control protocol's base: decodes frames of version 0 with ids 0 to 9 and calls the handler
// of the message; other frames, and frames whose body is too short for their message, are dropped
// without a report. The message lives only for the handler call. Handlers run on the GUI thread.
class CCtrlBase : public CProtocolBase
{
public:
    explicit CCtrlBase(CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

    void Receive(CBitStreamI& stream, const MsgHeader& header) override
    {
        if (header.version == kProtocolVersion)
            DispatchById(stream, header.id, &CCtrlBase::OnQryVersion, &CCtrlBase::OnRpyVersion,
                         &CCtrlBase::OnQryProtocol, &CCtrlBase::OnRpyProtocol,
                         &CCtrlBase::OnReqReboot, &CCtrlBase::OnReqBoot,
                         &CCtrlBase::OnQryVersionSpec, &CCtrlBase::OnRpyVersionSpec,
                         &CCtrlBase::OnReqSetSerial, &CCtrlBase::OnAckSetSerial);
    }
    std::uint32_t GetProtocolId() const override { return kProtocolNumber; }

    virtual void OnReqSetSerial(const CReqSetSerial& msg) = 0;
    virtual void OnQryVersionSpec(const CQryVersionSpec& msg) = 0;
    virtual void OnReqBoot(const CReqBoot& msg) = 0;
    virtual void OnReqReboot(const CReqReboot& msg) = 0;
    virtual void OnQryProtocol(const CQryProtocol& msg) = 0;
    virtual void OnQryVersion(const CQryVersion& msg) = 0;
    virtual void OnAckSetSerial(const CAckSetSerial& msg) = 0;
    virtual void OnRpyVersionSpec(const CRpyVersionSpec& msg) = 0;
    virtual void OnRpyProtocol(const CRpyProtocol& msg) = 0;
    virtual void OnRpyVersion(const CRpyVersion& msg) = 0;
};

} // namespace Tarn::Protocol::Ctrl

#pragma once

#include "protocol/ProtocolBase.h"
#include "protocol/ui/UIMessages.h"

namespace Tarn::Protocol::UI
{

// The display protocol's base: decodes frames of version 1 with ids 0 to 7 and calls the handler
// of the message; other frames, and frames whose body is too short for their message, are dropped
// without a report. The message lives only for the handler call. Handlers run on the GUI thread.
class CUIBase : public CProtocolBase
{
public:
    explicit CUIBase(CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

    void Receive(CBitStreamI& stream, const MsgHeader& header) override
    {
        if (header.version == kProtocolVersion)
            DispatchById(stream, header.id, &CUIBase::OnReqBegin, &CUIBase::OnAckBegin,
                         &CUIBase::OnReqEnd, &CUIBase::OnAckEnd, &CUIBase::OnQryInfo,
                         &CUIBase::OnRpyInfo, &CUIBase::OnReqText, &CUIBase::OnReqProgress);
    }
    std::uint32_t GetProtocolId() const override { return kProtocolNumber; }

    virtual void OnReqProgress(const CReqProgress& msg) = 0;
    virtual void OnReqText(const CReqText& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnReqEnd(const CReqEnd& msg) = 0;
    virtual void OnReqBegin(const CReqBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;
    virtual void OnAckEnd(const CAckEnd& msg) = 0;
    virtual void OnAckBegin(const CAckBegin& msg) = 0;
};

} // namespace Tarn::Protocol::UI

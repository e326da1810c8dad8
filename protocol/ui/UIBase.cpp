/*
 * Routes each received display frame to one handler: the version is compared first, then the id
 * selects the handler, whose parameter type is the message that Dispatch decodes. Id 5, for
 * example, ends in OnRpyInfo.
 */
#include "protocol/ui/UIBase.h"

namespace Tarn::Protocol::UI
{

CUIBase::CUIBase(CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

void CUIBase::Receive(CBitStreamI& stream, const MsgHeader& header)
{
    // An equality test, so a frame of a higher version is dropped just like one of a lower.
    if (header.version != kProtocolVersion)
        return;
    switch (header.id)
    {
    case CReqBegin::kId:
        Dispatch(stream, &CUIBase::OnReqBegin);
        break;
    case CAckBegin::kId:
        Dispatch(stream, &CUIBase::OnAckBegin);
        break;
    case CReqEnd::kId:
        Dispatch(stream, &CUIBase::OnReqEnd);
        break;
    case CAckEnd::kId:
        Dispatch(stream, &CUIBase::OnAckEnd);
        break;
    case CQryInfo::kId:
        Dispatch(stream, &CUIBase::OnQryInfo);
        break;
    case CRpyInfo::kId:
        Dispatch(stream, &CUIBase::OnRpyInfo);
        break;
    case CReqText::kId:
        Dispatch(stream, &CUIBase::OnReqText);
        break;
    case CReqProgress::kId:
        Dispatch(stream, &CUIBase::OnReqProgress);
        break;
    default:
        break;
    }
}

} // namespace Tarn::Protocol::UI

/*
 * Turns an incoming control frame into a typed handler call. Receive checks the version, picks a
 * case by the message id and passes the stream with a handler to Dispatch. The handler's parameter
 * type is all that tells Dispatch which message to decode, so a case must name the handler of its
 * own message.
 */
#include "protocol/ctrl/CtrlBase.h"

namespace Tarn::Protocol::Ctrl
{

CCtrlBase::CCtrlBase(CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

void CCtrlBase::Receive(CBitStreamI& stream, const MsgHeader& header)
{
    if (header.version != kProtocolVersion)
        return;
    switch (header.id)
    {
    case CQryVersion::kId:
        Dispatch(stream, &CCtrlBase::OnQryVersion);
        break;
    case CRpyVersion::kId:
        Dispatch(stream, &CCtrlBase::OnRpyVersion);
        break;
    case CQryProtocol::kId:
        Dispatch(stream, &CCtrlBase::OnQryProtocol);
        break;
    case CRpyProtocol::kId:
        Dispatch(stream, &CCtrlBase::OnRpyProtocol);
        break;
    case CReqReboot::kId:
        Dispatch(stream, &CCtrlBase::OnReqReboot);
        break;
    case CReqBoot::kId:
        Dispatch(stream, &CCtrlBase::OnReqBoot);
        break;
    case CQryVersionSpec::kId:
        Dispatch(stream, &CCtrlBase::OnQryVersionSpec);
        break;
    case CRpyVersionSpec::kId:
        Dispatch(stream, &CCtrlBase::OnRpyVersionSpec);
        break;
    case CReqSetSerial::kId:
        Dispatch(stream, &CCtrlBase::OnReqSetSerial);
        break;
    case CAckSetSerial::kId:
        Dispatch(stream, &CCtrlBase::OnAckSetSerial);
        break;
    // An id without a case, such as 10, ends here and reaches no handler.
    default:
        break;
    }
}

} // namespace Tarn::Protocol::Ctrl

/*
 * Sorts incoming image transfer frames by message id and passes the stream to Dispatch with the
 * handler for that message. Requests and answers go through the same switch, so a derived class
 * has handlers for both directions. Dispatch learns the message type from the handler's parameter,
 * which is why the id and the handler in a case must belong together.
 */
#include "protocol/it/ITBase.h"

namespace Tarn::Protocol::IT
{

CITBase::CITBase(CPortBase* port, std::uint32_t version) : CProtocolBase(port, version) {}

void CITBase::Receive(CBitStreamI& stream, const MsgHeader& header)
{
    // Lower versions pass as well as kMaxVersion itself. Differences in layout between them are
    // left to the messages, which ask their protocol object for its version and do not look at the
    // version in this header.
    if (header.version > kMaxVersion)
        return;
    switch (header.id)
    {
    case CQryInfo::kId:
        Dispatch(stream, &CITBase::OnQryInfo);
        break;
    case CRpyInfo::kId:
        Dispatch(stream, &CITBase::OnRpyInfo);
        break;
    case CReqXfrBegin::kId:
        Dispatch(stream, &CITBase::OnReqXfrBegin);
        break;
    case CAckXfrBegin::kId:
        Dispatch(stream, &CITBase::OnAckXfrBegin);
        break;
    case CReqXfrData::kId:
        Dispatch(stream, &CITBase::OnReqXfrData);
        break;
    case CAckXfrData::kId:
        Dispatch(stream, &CITBase::OnAckXfrData);
        break;
    case CReqXfrEnd::kId:
        Dispatch(stream, &CITBase::OnReqXfrEnd);
        break;
    case CAckXfrEnd::kId:
        Dispatch(stream, &CITBase::OnAckXfrEnd);
        break;
    case CReqErase::kId:
        Dispatch(stream, &CITBase::OnReqErase);
        break;
    case CAckErase::kId:
        Dispatch(stream, &CITBase::OnAckErase);
        break;
    case CReqReset::kId:
        Dispatch(stream, &CITBase::OnReqReset);
        break;
    case CAckReset::kId:
        Dispatch(stream, &CITBase::OnAckReset);
        break;
    case CReqChecksum::kId:
        Dispatch(stream, &CITBase::OnReqChecksum);
        break;
    case CRpyChecksum::kId:
        Dispatch(stream, &CITBase::OnRpyChecksum);
        break;
    case CReqMemDump::kId:
        Dispatch(stream, &CITBase::OnReqMemDump);
        break;
    case CAckMemDump::kId:
        Dispatch(stream, &CITBase::OnAckMemDump);
        break;
    case CReqMemWrite::kId:
        Dispatch(stream, &CITBase::OnReqMemWrite);
        break;
    case CAckMemWrite::kId:
        Dispatch(stream, &CITBase::OnAckMemWrite);
        break;
    case CReqUpdRefChecksum::kId:
        Dispatch(stream, &CITBase::OnReqUpdRefChecksum);
        break;
    case CAckUpdRefChecksum::kId:
        Dispatch(stream, &CITBase::OnAckUpdRefChecksum);
        break;
    case CReqIdentify::kId:
        Dispatch(stream, &CITBase::OnReqIdentify);
        break;
    case CAckIdentify::kId:
        Dispatch(stream, &CITBase::OnAckIdentify);
        break;
    // An id that matches no case is ignored: the body stays undecoded and no handler runs.
    default:
        break;
    }
}

} // namespace Tarn::Protocol::IT

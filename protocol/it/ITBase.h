#pragma once

#include "protocol/ProtocolBase.h"
#include "protocol/it/ITMessages.h"

namespace Tarn::Protocol::IT
{

// The image transfer protocol's base, built with the version that the instrument announced. It
// decodes frames of version kMaxVersion or lower with ids 0 to 21 and calls the handler of the
// message; other frames, and frames whose body is too short for their message, are dropped without
// a report. The message lives only for the handler call. Handlers run on the GUI thread.
class CITBase : public CProtocolBase
{
public:
    CITBase(CPortBase* port, std::uint32_t version) : CProtocolBase(port, version) {}

    void Receive(CBitStreamI& stream, const MsgHeader& header) override
    {
        if (header.version <= kMaxVersion)
            DispatchById(stream, header.id, &CITBase::OnQryInfo, &CITBase::OnRpyInfo,
                         &CITBase::OnReqXfrBegin, &CITBase::OnAckXfrBegin, &CITBase::OnReqXfrData,
                         &CITBase::OnAckXfrData, &CITBase::OnReqXfrEnd, &CITBase::OnAckXfrEnd,
                         &CITBase::OnReqErase, &CITBase::OnAckErase, &CITBase::OnReqReset,
                         &CITBase::OnAckReset, &CITBase::OnReqChecksum, &CITBase::OnRpyChecksum,
                         &CITBase::OnReqMemDump, &CITBase::OnAckMemDump, &CITBase::OnReqMemWrite,
                         &CITBase::OnAckMemWrite, &CITBase::OnReqUpdRefChecksum,
                         &CITBase::OnAckUpdRefChecksum, &CITBase::OnReqIdentify,
                         &CITBase::OnAckIdentify);
    }
    std::uint32_t GetProtocolId() const override { return kProtocolNumber; }

    virtual void OnReqIdentify(const CReqIdentify& msg) = 0;
    virtual void OnReqUpdRefChecksum(const CReqUpdRefChecksum& msg) = 0;
    virtual void OnReqChecksum(const CReqChecksum& msg) = 0;
    virtual void OnReqMemWrite(const CReqMemWrite& msg) = 0;
    virtual void OnReqMemDump(const CReqMemDump& msg) = 0;
    virtual void OnReqReset(const CReqReset& msg) = 0;
    virtual void OnReqErase(const CReqErase& msg) = 0;
    virtual void OnReqXfrEnd(const CReqXfrEnd& msg) = 0;
    virtual void OnReqXfrData(const CReqXfrData& msg) = 0;
    virtual void OnReqXfrBegin(const CReqXfrBegin& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnAckIdentify(const CAckIdentify& msg) = 0;
    virtual void OnAckUpdRefChecksum(const CAckUpdRefChecksum& msg) = 0;
    virtual void OnRpyChecksum(const CRpyChecksum& msg) = 0;
    virtual void OnAckMemWrite(const CAckMemWrite& msg) = 0;
    virtual void OnAckMemDump(const CAckMemDump& msg) = 0;
    virtual void OnAckReset(const CAckReset& msg) = 0;
    virtual void OnAckErase(const CAckErase& msg) = 0;
    virtual void OnAckXfrEnd(const CAckXfrEnd& msg) = 0;
    virtual void OnAckXfrData(const CAckXfrData& msg) = 0;
    virtual void OnAckXfrBegin(const CAckXfrBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;
};

} // namespace Tarn::Protocol::IT

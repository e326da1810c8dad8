#pragma once

#include "protocol/ProtocolBase.h"

namespace Tarn
{

// Fills every empty slot of every port: drops what it receives and ignores every notification.
// One instance, without a port and of version 0, serves the whole program until it exits.
class CProtocolDummy : public CProtocolBase
{
public:
    static CProtocolDummy& Get();

    void Receive(CBitStreamI&, const MsgHeader&) override {}
    std::uint32_t GetProtocolId() const override { return 0; }

private:
    CProtocolDummy() : CProtocolBase(nullptr, 0) {}
};

} // namespace Tarn

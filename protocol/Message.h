#pragma once

#include "protocol/FieldCodec.h"
#include "protocol/MsgBase.h"

#include <cstdint>

namespace Tarn
{

// How a protocol's messages code their 16-bit, 32-bit and block fields: in the mode that the port
// reports, or always as plain big-endian bytes.
enum class FieldMode
{
    Port,
    Plain,
};

// Write and Read of a message that lists its fields once, in wire order, in a public member
// Fields(auto& codec) over CFieldWriter or CFieldReader; both run that one list between the
// frame's header and trailer. Derived answers its id through MessageId.
template <typename Derived, FieldMode mode = FieldMode::Port>
class CFieldMessage : public CMsgBase
{
public:
    using CMsgBase::CMsgBase;

    std::uint32_t Write(CBitStreamO& stream) override
    {
        bool midi = false;
        WriteHeader(stream, Self().MessageId(), &midi);
        CFieldWriter writer(stream, mode == FieldMode::Port && midi);
        Self().Fields(writer);
        WriteTrailer(stream);
        return stream.GetPos() / 8;
    }

    std::uint32_t Read(CBitStreamI& stream) override
    {
        MsgHeader header;
        ReadHeader(stream, Self().MessageId(), &header);
        CFieldReader reader(stream, mode == FieldMode::Port && header.midi);
        Self().Fields(reader);
        ReadTrailer(stream);
        return stream.GetPos() / 8;
    }

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
};

// A message with a fixed id; one without a body needs nothing else.
template <typename Derived, std::uint32_t id, FieldMode mode = FieldMode::Port>
class CMessage : public CFieldMessage<Derived, mode>
{
public:
    static constexpr std::uint32_t kId = id;
    using CFieldMessage<Derived, mode>::CFieldMessage;

    std::uint32_t MessageId() const { return kId; }
    void Fields(auto&) {}
};

} // namespace Tarn

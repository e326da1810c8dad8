#pragma once

#include <cstdint>

namespace Tarn
{

// Bit-level streams over a caller's buffer. Values are big-endian and bits run from the most
// significant to the least significant: bit position p is the bit with mask 0x80 >> (p % 8) of
// byte p / 8. The stream never owns or allocates its buffer.
//
// No access ever reaches outside the buffer. An access that would pass the stream's size (or an
// argument out of range) is refused: a write writes nothing, a read answers 0, the position moves
// to the end of the stream (PutBits and PeekBits never move it) and the stream is marked failed.
// The mark stays; a frame built or parsed on a failed stream must not be used.
//
// Streams are short-lived objects on the stack of the code that builds or parses one frame, on the
// GUI thread.

// What both directions share: the size, the position, the failure mark and the bounds rule.
class CBitStream
{
public:
    // Answers the previous position. A position past the size fails the stream.
    std::uint32_t SetPos(std::uint32_t position);
    std::uint32_t GetPos() const { return m_position; }
    std::uint32_t GetSize() const { return m_size; }

    bool HasFailed() const { return m_failed; }
    // Marks the stream as unusable, for a codec or message that refuses what it was asked to do.
    void SetFailed() { m_failed = true; }

protected:
    // size is in bits.
    explicit CBitStream(std::uint32_t size) : m_size(size) {}
    ~CBitStream() = default;

    // Moves past the next bits and answers true; bits that do not fit fail the stream and move it
    // to its end instead.
    bool Advance(std::uint64_t bits);
    // Fails the stream and moves it to its end.
    void Refuse();
    // Whether a field of n bits (1 to 32) fits at an absolute position; one that does not fails
    // the stream without moving it.
    bool FieldFits(std::uint32_t position, std::uint32_t n);

private:
    bool Fits(std::uint32_t position, std::uint64_t bits) const;

    std::uint32_t m_size;
    std::uint32_t m_position = 0;
    bool m_failed = false;
};

class CBitStreamO : public CBitStream
{
public:
    // size is in bits; callers pass a byte count multiplied by 8.
    CBitStreamO(std::uint8_t* buffer, std::uint32_t size) : CBitStream(size), m_buffer(buffer) {}
    virtual ~CBitStreamO() = default;

    void Write8(std::uint32_t value) { WriteBits(value, 8); }
    void Write16(std::uint32_t value) { WriteBits(value, 16); }
    void Write32(std::uint32_t value) { WriteBits(value, 32); }
    // Writes the low n bits (1 to 32) of value at an absolute bit position; the stream's position
    // does not change, and the bits around the field keep their value.
    void PutBits(std::uint32_t position, std::uint32_t value, std::uint32_t n);
    // Copies count bytes in as count Write8 calls would.
    void WriteBytes(const std::uint8_t* data, std::uint32_t count);

    std::uint8_t* GetBuffer() const { return m_buffer; }

private:
    void WriteBits(std::uint32_t value, std::uint32_t n);

    std::uint8_t* m_buffer;
};

class CBitStreamI : public CBitStream
{
public:
    // size is in bits; callers pass a byte count multiplied by 8.
    CBitStreamI(const std::uint8_t* buffer, std::uint32_t size) : CBitStream(size), m_buffer(buffer)
    {
    }
    virtual ~CBitStreamI() = default;

    std::uint32_t Read8() { return ReadBits(8); }
    std::uint32_t Read16() { return ReadBits(16); }
    std::uint32_t Read32() { return ReadBits(32); }
    // Answers the n bits (1 to 32) at an absolute bit position, the first one most significant,
    // without moving.
    std::uint32_t PeekBits(std::uint32_t position, std::uint32_t n);
    // Answers a pointer to the next count bytes of the buffer and skips them; nothing is copied.
    // The position must be at a byte boundary. Null when refused.
    const std::uint8_t* SkipBytes(std::uint32_t count);

    const std::uint8_t* GetBuffer() const { return m_buffer; }

private:
    std::uint32_t ReadBits(std::uint32_t n);

    const std::uint8_t* m_buffer;
};

} // namespace Tarn

#include "platform/common/NodeEnvelope.h"

#include <cctype>
#include <cerrno>

namespace Platform::Envelope
{

int StatusError(std::uint32_t status)
{
    // errno values stay below 4096 on either platform; anything larger cannot be one.
    return status < 4096 ? static_cast<int>(status) : EPROTO;
}

bool NormaliseClassGuid(std::string_view text, std::string& normalised)
{
    static constexpr std::string_view kPattern = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != kPattern.size())
    {
        return false;
    }
    std::string result(text);
    for (std::size_t i = 0; i < kPattern.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (kPattern[i] == 'x' ? !std::isxdigit(c) : c != static_cast<unsigned char>(kPattern[i]))
        {
            return false;
        }
        result[i] = static_cast<char>(std::toupper(c));
    }
    normalised = std::move(result);
    return true;
}

bool IsInstanceName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxInstanceLength)
    {
        return false;
    }
    for (char c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
        {
            return false;
        }
    }
    return true;
}

bool ParseNodeName(std::string_view name, std::string_view& classGuid)
{
    const std::size_t hash = name.find('#');
    if (hash == std::string_view::npos || !IsInstanceName(name.substr(0, hash)))
    {
        return false;
    }
    const std::string_view guid = name.substr(hash + 1);
    std::string upper;
    if (!NormaliseClassGuid(guid, upper) || upper != guid)
    {
        return false;
    }
    classGuid = guid;
    return true;
}

bool ReadFromHost(std::span<const std::uint8_t> datagram, FromHost& read)
{
    if (datagram.empty())
    {
        return false;
    }
    read = FromHost{};
    read.type = datagram[0];
    switch (read.type)
    {
    case kControl:
        if (datagram.size() < kControlHeaderSize)
        {
            return false;
        }
        read.tag = GetU32(&datagram[1]);
        read.code = GetU32(&datagram[5]);
        read.maxOutput = GetU32(&datagram[9]);
        read.data = datagram.subspan(kControlHeaderSize);
        return true;
    case kBulkOut:
        if (datagram.size() < kBulkOutHeaderSize ||
            datagram.size() - kBulkOutHeaderSize > kMaxBulkOut)
        {
            return false;
        }
        read.tag = GetU32(&datagram[1]);
        read.data = datagram.subspan(kBulkOutHeaderSize);
        return true;
    default:
        return false;
    }
}

bool ReadFromDevice(std::span<const std::uint8_t> datagram, FromDevice& read)
{
    if (datagram.empty())
    {
        return false;
    }
    read = FromDevice{};
    read.type = datagram[0];
    switch (read.type)
    {
    case kControlAnswer:
        if (datagram.size() < kControlAnswerHeaderSize)
        {
            return false;
        }
        read.tag = GetU32(&datagram[1]);
        read.status = GetU32(&datagram[5]);
        read.data = datagram.subspan(kControlAnswerHeaderSize);
        return true;
    case kBulkOutDone:
        if (datagram.size() != kBulkOutDoneSize)
        {
            return false;
        }
        read.tag = GetU32(&datagram[1]);
        read.status = GetU32(&datagram[5]);
        read.count = GetU32(&datagram[9]);
        return true;
    case kBulkIn:
        read.data = datagram.subspan(kBulkInHeaderSize);
        return read.data.size() <= kMaxBulkIn;
    case kEvent:
        read.data = datagram.subspan(1);
        return datagram.size() == kEventSize;
    default:
        return false;
    }
}

int HelloError(std::span<const std::uint8_t> datagram)
{
    if (datagram.size() != kHelloSize || datagram[0] != kHello)
    {
        return EPROTO;
    }
    const std::uint32_t status = GetU32(&datagram[1]);
    return status == kOpenHeld ? EACCES : StatusError(status);
}

std::array<std::uint8_t, kHelloSize> Hello(std::uint32_t status)
{
    std::array<std::uint8_t, kHelloSize> datagram{kHello};
    PutU32(&datagram[1], status);
    return datagram;
}

std::array<std::uint8_t, kControlHeaderSize> ControlHeader(std::uint32_t tag, std::uint32_t code,
                                                           std::uint32_t maxOutput)
{
    std::array<std::uint8_t, kControlHeaderSize> header{kControl};
    PutU32(&header[1], tag);
    PutU32(&header[5], code);
    PutU32(&header[9], maxOutput);
    return header;
}

std::array<std::uint8_t, kControlAnswerHeaderSize> ControlAnswerHeader(std::uint32_t tag,
                                                                       std::uint32_t status)
{
    std::array<std::uint8_t, kControlAnswerHeaderSize> header{kControlAnswer};
    PutU32(&header[1], tag);
    PutU32(&header[5], status);
    return header;
}

std::array<std::uint8_t, kBulkOutHeaderSize> BulkOutHeader(std::uint32_t tag)
{
    std::array<std::uint8_t, kBulkOutHeaderSize> header{kBulkOut};
    PutU32(&header[1], tag);
    return header;
}

std::array<std::uint8_t, kBulkOutDoneSize> BulkOutDone(std::uint32_t tag, std::uint32_t status,
                                                       std::uint32_t count)
{
    std::array<std::uint8_t, kBulkOutDoneSize> datagram{kBulkOutDone};
    PutU32(&datagram[1], tag);
    PutU32(&datagram[5], status);
    PutU32(&datagram[9], count);
    return datagram;
}

} // namespace Platform::Envelope

/*
 * Builds a container in memory: a table of entries, the OS image and a second image, each image
 * being a header followed by its sections. BuildContainer picks fixed layout plans, fills the
 * sections from a seeded generator and writes each header last, once offsets and checksums are
 * known. A requested fault goes into the table before it is encoded, into the finished OS image,
 * or cuts the finished bytes. ParseCommandLine turns arguments into the Options that drive this,
 * and it shares the list of fault names with Usage.
 */
#include "tools/mkimage/ImageBuilder.h"

#include "engine/ImageLayout.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace MkImage
{
namespace
{

struct SectionPlan
{
    // Four characters and the terminator; only the four are copied into the header record.
    char name[5];
    std::uint32_t stored;
    // Above 0 for a compressed section: its size once unpacked in the instrument.
    std::uint32_t unpacked;
    std::uint32_t address;
};

struct ImagePlan
{
    std::uint64_t seed;
    std::vector<SectionPlan> sections;
};

// The shipped container: entry 0 of 3,497,088 bytes, entry 1 of 472,926 bytes, both filled
// exactly by their header and sections.
const ImagePlan kOsImage{0x43454E445241304Full,
                         {{"SRAM", 65'536, 0, 0x20000000},
                          {"CODE", 3'299'756, 6'291'456, 0x00080000},
                          {"ARM0", 131'072, 0, 0x30000000}}};
const ImagePlan kSecondImage{0x43454E4452413031ull,
                             {{"CODE", 409'600, 0, 0x00400000}, {"DATA", 62'602, 0, 0x20400000}}};
const ImagePlan kCompactOsImage{
    kOsImage.seed,
    {{"SRAM", 64, 0, 0x20000000}, {"CODE", 200, 512, 0x00080000}, {"ARM0", 48, 0, 0x30000000}}};
const ImagePlan kCompactSecondImage{kSecondImage.seed,
                                    {{"CODE", 100, 0, 0x00400000}, {"DATA", 36, 0, 0x20400000}}};

// Positions in the OS plans. The full and the compact plan must keep the same section order, or
// the faults would hit the wrong section.
constexpr std::size_t kCodeIndex = 1;
constexpr std::size_t kArm0Index = 2;

// SplitMix64: small, fast and the same on every platform, so the output is reproducible.
class CRandom
{
public:
    explicit CRandom(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t Next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Takes each word's low byte first by shifting, so the result does not depend on the host's
    // byte order. Leftover bytes are dropped: a count of 100 uses 13 words and discards 4 bytes,
    // and the next call starts on a fresh word.
    void Fill(std::uint8_t* out, std::size_t count)
    {
        while (count > 0)
        {
            std::uint64_t word = Next();
            const std::size_t n = std::min<std::size_t>(count, 8);
            for (std::size_t i = 0; i < n; ++i, word >>= 8)
                *out++ = static_cast<std::uint8_t>(word);
            count -= n;
        }
    }

private:
    std::uint64_t m_state;
};

// The sum would wrap modulo 2^32, but the largest planned section, 6,291,456 bytes, reaches at
// most 1,604,321,280.
std::uint32_t ByteSum(const std::uint8_t* p, std::size_t count)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += p[i];
    return sum;
}

std::uint32_t ImageSize(const ImagePlan& plan)
{
    std::uint32_t size = kBinHeaderSize;
    // Counts the stored size, as the unpacked size takes no room in the image. The compact OS plan
    // adds 64 + 200 + 48 = 312 bytes to the header.
    for (const SectionPlan& s : plan.sections)
        size += s.stored;
    return size;
}

// The header checksum covers most of the header, so every change there goes through this.
void PutHeader(std::uint8_t* image, BinHeader& header)
{
    // The checksum is computed from encoded bytes, so the fields must be in the image first; the
    // second encoding then adds the result. The caller's header receives the checksum too.
    EncodeLayout(header, image);
    header.checksum = BinHeaderChecksum(image);
    EncodeLayout(header, image);
}

// Writes a valid BinFile at image: the header, then the sections packed in order behind it.
// Answers the header as written.
BinHeader WriteImage(std::uint8_t* image, const ImagePlan& plan, std::uint16_t version,
                     std::uint16_t build)
{
    BinHeader header;
    header.version = version;
    header.format = 1;
    header.build = build;
    header.count = static_cast<std::uint8_t>(plan.sections.size());

    // One generator runs through all sections, so changing the stored size of one can change the
    // bytes of those after it.
    CRandom random(plan.seed);
    std::uint32_t offset = kBinHeaderSize;
    for (std::size_t k = 0; k < plan.sections.size(); ++k)
    {
        const SectionPlan& s = plan.sections[k];
        std::uint8_t* stored = image + offset;
        random.Fill(stored, s.stored);
        // The checksum is the complement of the byte sum: bytes 1, 2 and 3 add up to 6 and give
        // 0xFFFFFFF9.
        const std::uint32_t storedSum = ~ByteSum(stored, s.stored);

        BinSection& record = header.sections[k];
        std::memcpy(record.name, s.name, 4);
        // Counted from the start of this image, not of the container.
        record.offset = offset;
        record.address = s.address;
        if (s.unpacked == 0)
        {
            record.size = s.stored;
            record.checksum = storedSum;
        }
        else
        {
            // The stand-in has no real unpacked form. Its plain checksum is taken over
            // pseudo-random bytes of the unpacked size, so that it differs from the compressed
            // one, as it does in a real image, and a check that consults the wrong field fails.
            std::vector<std::uint8_t> unpacked(s.unpacked);
            // A generator of its own keeps the unpacked bytes from advancing the one that fills
            // the stored sections.
            CRandom(plan.seed + k).Fill(unpacked.data(), unpacked.size());
            record.size = s.unpacked;
            record.checksum = ~ByteSum(unpacked.data(), unpacked.size());
            record.compressedSize = s.stored;
            record.compressedChecksum = storedSum;
        }
        offset += s.stored;
    }
    PutHeader(image, header);
    return header;
}

// Expects the OS image, because the section indexes fit only its plans. The header is a copy of
// what was written; cases that break out of the switch get a fresh checksum, so a check fails on
// the changed field and not on the header checksum.
void ApplyImageFault(std::uint8_t* image, std::uint32_t size, BinHeader header, Fault fault)
{
    switch (fault)
    {
    case Fault::HeaderChecksum:
        ++header.checksum;
        // Encoded directly, since PutHeader would compute the right checksum again.
        EncodeLayout(header, image);
        return;
    case Fault::SectionChecksum:
        // Flipping the lowest bit changes the byte by exactly 1, so the byte sum is sure to
        // change.
        image[header.sections[kArm0Index].offset] ^= 0x01;
        return;
    case Fault::Format:
        header.format = 2;
        break;
    case Fault::NoCode:
        std::memcpy(header.sections[kCodeIndex].name, "code", 4);
        break;
    case Fault::TwoCode:
        std::memcpy(header.sections[kArm0Index].name, "CODE", 4);
        break;
    case Fault::CodeAddress:
        header.sections[kCodeIndex].address = 0xFFFFFFFF;
        break;
    case Fault::Erased:
        std::fill_n(image, size, 0xFF);
        return;
    case Fault::Count:
        header.count = 17;
        break;
    case Fault::SectionRange:
        // "ARM0" is stored uncompressed, so this field is also the length of its bytes in the
        // image.
        header.sections[kArm0Index].size = 0x7FFFFFFF;
        break;
    default:
        return;
    }
    PutHeader(image, header);
}

void ApplyTableFault(CabTable& table, Fault fault)
{
    switch (fault)
    {
    case Fault::Overlap:
        // Entry 1 normally starts where entry 0 ends, so one less lands on entry 0's last byte. In
        // the full layout that is 3,497,119 instead of 3,497,120. The image itself does not move.
        --table.entries[1].offset;
        return;
    case Fault::NoEntries:
        for (CabEntry& entry : table.entries)
            entry = {0xFFFFFFFF, 0xFFFFFFFF};
        return;
    case Fault::ParseError:
        table.entries[0].offset = 0;
        return;
    default:
        return;
    }
}

// Read by both ParseFault and Usage, so a name added here is accepted and listed at once.
// Truncation is not in the table because it carries a number.
constexpr std::pair<std::string_view, Fault> kFaultNames[] = {
    {"header-checksum", Fault::HeaderChecksum},
    {"section-checksum", Fault::SectionChecksum},
    {"format", Fault::Format},
    {"no-code", Fault::NoCode},
    {"two-code", Fault::TwoCode},
    {"code-address", Fault::CodeAddress},
    {"erased", Fault::Erased},
    {"count", Fault::Count},
    {"section-range", Fault::SectionRange},
    {"overlap", Fault::Overlap},
    {"no-entries", Fault::NoEntries},
    {"parse-error", Fault::ParseError},
};

// Accepts only a whole decimal number that fits T. For a 16-bit T, "65535" passes, "65536" is out
// of range, and "12x" fails because characters are left over.
template <typename T>
bool ParseNumber(std::string_view text, T& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Names must match exactly, including case. On failure the options may already be partly changed,
// as with "truncate=" without a number, so the caller must not use them.
bool ParseFault(std::string_view text, Options& options)
{
    constexpr std::string_view kTruncate = "truncate=";
    if (text.starts_with(kTruncate))
    {
        options.fault = Fault::Truncate;
        return ParseNumber(text.substr(kTruncate.size()), options.truncateTo);
    }
    for (const auto& [name, fault] : kFaultNames)
    {
        if (text == name)
        {
            options.fault = fault;
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::uint8_t> BuildContainer(const Options& options)
{
    const ImagePlan& os = options.compact ? kCompactOsImage : kOsImage;
    const ImagePlan& second = options.compact ? kCompactSecondImage : kSecondImage;
    const std::uint32_t osSize = ImageSize(os);
    const std::uint32_t secondSize = ImageSize(second);

    std::vector<std::uint8_t> out(kCabTableSize + osSize + secondSize, 0);
    CabTable table;
    table.entries[0] = {kCabTableSize, osSize};
    table.entries[1] = {kCabTableSize + osSize, secondSize};
    // Table faults must come before the encoding and image faults after WriteImage. Each function
    // ignores the faults that belong to the other, so both can be called every time.
    ApplyTableFault(table, options.fault);
    EncodeLayout(table, out.data());

    // The images go to their planned places whatever the table claims after a fault.
    std::uint8_t* osImage = out.data() + kCabTableSize;
    const BinHeader osHeader = WriteImage(osImage, os, options.version, options.build);
    WriteImage(osImage + osSize, second, options.version, options.build);
    ApplyImageFault(osImage, osSize, osHeader, options.fault);
    // Cutting comes last because the writes above need the full buffer. A length of 0 leaves an
    // empty container.
    if (options.fault == Fault::Truncate && options.truncateTo < out.size())
        out.resize(options.truncateTo);
    return out;
}

bool ParseCommandLine(const std::vector<std::string_view>& args, CommandLine& result,
                      std::string& error)
{
    // Drops anything from an earlier call. The error text is not reset, so it must be empty on
    // entry: the loop takes any text in it as a failure.
    result = CommandLine();
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help")
        {
            // Ends parsing at once, without looking at later arguments or asking for an output
            // file. Callers must therefore check help before using output.
            result.help = true;
            return true;
        }
        if (arg == "--compact")
        {
            result.options.compact = true;
            continue;
        }
        if (arg != "-o" && arg != "--output" && arg != "--version" && arg != "--build" &&
            arg != "--break")
        {
            error = "unknown option: " + std::string(arg);
            return false;
        }
        if (i + 1 == args.size())
        {
            error = std::string(arg) + " needs a value";
            return false;
        }
        // The next argument is taken as it stands, even if it looks like an option: "-o --compact"
        // names a file "--compact". If an option is repeated, the last value counts.
        const std::string_view value = args[++i];
        if (arg == "-o" || arg == "--output")
            result.output = value;
        else if (arg == "--version" && !ParseNumber(value, result.options.version))
            error = "--version takes a number from 0 to 65535";
        else if (arg == "--build" && !ParseNumber(value, result.options.build))
            error = "--build takes a number from 0 to 65535";
        else if (arg == "--break" && !ParseFault(value, result.options))
            error = "unknown fault for --break: " + std::string(value);
        if (!error.empty())
            return false;
    }
    if (result.output.empty())
    {
        error = "no output file given (-o FILE)";
        return false;
    }
    return true;
}

std::string Usage()
{
    std::string text =
        "Usage: cendra-mkimage -o FILE [options]\n"
        "Writes a Cendra OS image container: a table of four entries, entry 0 the\n"
        "OS BinFile (sections SRAM, CODE compressed, ARM0), entry 1 a second image.\n"
        "\n"
        "  -o, --output FILE  where to write the container\n"
        "  --version N        OS version times 100 (default 98, shown as v0.98)\n"
        "  --build N          OS build number (default 6)\n"
        "  --compact          the same structure in about 2 KB instead of the\n"
        "                     shipped layout of 3,970,046 bytes\n"
        "  --break FAULT      write a deliberately broken container:\n";
    // The names come from the table, but the defaults and sizes in the text above are written by
    // hand and must follow any change to Options or the plans.
    for (const auto& [name, fault] : kFaultNames)
        text += "                       " + std::string(name) + "\n";
    text += "                       truncate=N (cut after N bytes)\n"
            "  -h, --help         this text\n";
    return text;
}

} // namespace MkImage

/*
 * Parses the group in the constructor, keeping for each entry within bounds a width and a pointer
 * into the caller's bytes. GetIcon picks among these and decodes only the chosen PNG. A bad header
 * or a short entry table leaves the list empty, which gives an invalid icon.
 */
#include "app/IconGroup.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/mstream.h>

namespace
{

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::uint16_t kIconType = 1;

std::uint32_t Little(const std::uint8_t* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

} // namespace

CIconGroup::CIconGroup(const std::uint8_t* data, std::size_t size)
{
    if (!data || size < kHeaderSize || Little(data, 2) != 0 || Little(data + 2, 2) != kIconType)
        return;
    const std::size_t count = Little(data + 4, 2);
    if (count > (size - kHeaderSize) / kEntrySize)
        return;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::uint8_t* entry = data + kHeaderSize + i * kEntrySize;
        const std::size_t length = Little(entry + 8, 4);
        const std::size_t offset = Little(entry + 12, 4);
        // Testing the offset first keeps size - offset from wrapping below zero. With size 100,
        // offset 90 and length 20, the entry is skipped because 20 exceeds 10.
        if (offset > size || length > size - offset)
            continue;
        // A width byte of 0 stands for 256, the one width that does not fit a byte.
        const int width = entry[0] == 0 ? 256 : entry[0];
        m_images.push_back({width, data + offset, length});
    }
}

std::vector<int> CIconGroup::GetSizes() const
{
    std::vector<int> sizes;
    for (const Image& image : m_images)
        sizes.push_back(image.size);
    return sizes;
}

wxIcon CIconGroup::GetIcon(int size) const
{
    const Image* best = nullptr;
    // Asked for 24 among 16, 48 and 32: 16 is taken first, 48 replaces it as wide enough, then 32
    // as the closer fit.
    for (const Image& image : m_images)
    {
        const bool fits = image.size >= size;
        if (!best)
            best = &image;
        else if (fits && (best->size < size || image.size < best->size))
            best = &image;
        else if (!fits && best->size < size && image.size > best->size)
            best = &image;
    }
    wxIcon icon;
    if (!best)
        return icon;
    wxMemoryInputStream stream(best->png, best->length);
    const wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (image.IsOk())
        icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

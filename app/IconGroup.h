#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <wx/icon.h>

// An icon group as the resource table carries it: the layout of an icon file whose images are all
// PNG encoded (a 6-byte header, one 16-byte entry per image, the images).
class CIconGroup
{
public:
    // Reads the entries; images that lie outside the bytes are left out. The bytes are not copied
    // and must outlive the object.
    CIconGroup(const std::uint8_t* data, std::size_t size);

    // The widths of the images, in the group's order.
    std::vector<int> GetSizes() const;

    // The image of the given width, or, when there is none, the smallest wider one, else the
    // widest. Invalid when the group holds no image that decodes; needs the PNG image handler.
    wxIcon GetIcon(int size) const;

private:
    struct Image
    {
        int size;
        const std::uint8_t* png;
        std::size_t length;
    };
    std::vector<Image> m_images;
};

#!/bin/sh
# Redraws the program icon, a white "C" on the product red, at the sizes of the desktop's icon theme
# (appicon-<size>.png), and packs four of them into appicon.ico, the icon group APPICON as the
# resource table embeds it. Needs ImageMagick, the DejaVu fonts and python3.
set -eu
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
for size in 256 128 64 48 32 24 22 16; do
    # Drawn large and scaled down so that the small sizes keep their shape.
    convert -size 256x256 xc:none -fill '#b31515' -draw 'roundrectangle 0,0 255,255 40,40' \
        -font "$font" -pointsize 210 -fill white -gravity center -annotate +0+0 'C' \
        -resize "${size}x${size}" -define png:color-type=6 -define png:bit-depth=8 -strip \
        "PNG32:appicon-$size.png"
done
# An icon file whose entries are all PNG, largest first: a 6-byte header, one 16-byte entry per
# image (width and height 0 stand for 256), then the images.
python3 - appicon.ico appicon-256.png appicon-48.png appicon-32.png appicon-16.png <<'PY'
import struct
import sys

out, names = sys.argv[1], sys.argv[2:]
images = [open(name, "rb").read() for name in names]
sizes = [struct.unpack(">I", image[16:20])[0] for image in images]
offset = 6 + 16 * len(images)
data = struct.pack("<HHH", 0, 1, len(images))
for size, image in zip(sizes, images):
    side = size % 256
    data += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
    offset += len(image)
with open(out, "wb") as ico:
    ico.write(data + b"".join(images))
PY

#!/bin/sh
# Redraws logo.png, the product logo at the top of the main window: "Cendra" in white on the
# window's red, 499 x 111, 8-bit RGBA. Needs ImageMagick and the DejaVu fonts.
set -eu
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
convert -size 499x111 gradient:'#c81e1e-#8c0c0c' \
    \( -size 499x111 xc:none -fill white -draw 'roundrectangle 0,0 498,110 14,14' \) \
    -compose CopyOpacity -composite \
    -font "$font" -pointsize 76 -fill white -gravity center -annotate +0-4 'Cendra' \
    -fill none -stroke white -strokewidth 2 -draw 'line 60,96 438,96' \
    -define png:color-type=6 -define png:bit-depth=8 -strip PNG32:logo.png

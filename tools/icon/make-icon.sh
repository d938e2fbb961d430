#!/bin/sh
# Draws the application icon (1024 x 1024, 8-bit RGB): a bird in flight over an open book,
# in the offline page's palette. Run by hand after a design change; the PNG is committed.
set -eu
out=${1:-"$(dirname "$0")/../../apps/desktop/assets/icon.png"}
amber='#E9A23B'; cream='#FBF6EE'; ink='#2B2118'
convert -size 1024x1024 "xc:$amber" \
  -stroke "$ink" -strokewidth 26 -fill "$cream" -draw "stroke-linejoin round \
     path 'M 150,392 Q 330,350 500,446 L 500,812 Q 330,716 150,758 Z'" \
  -draw "stroke-linejoin round \
     path 'M 874,392 Q 694,350 524,446 L 524,812 Q 694,716 874,758 Z'" \
  -fill none -strokewidth 16 -draw "stroke-linecap round \
     path 'M 215,492 Q 335,468 440,524' \
     path 'M 215,572 Q 335,548 440,604' \
     path 'M 215,652 Q 335,628 440,684' \
     path 'M 809,492 Q 689,468 584,524' \
     path 'M 809,572 Q 689,548 584,604'" \
  -strokewidth 40 -draw "stroke-linecap round stroke-linejoin round \
     path 'M 352,262 Q 432,172 512,250 Q 592,172 672,262'" \
  -type TrueColor -depth 8 -define png:color-type=2 "PNG24:$out"

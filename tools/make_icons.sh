#!/usr/bin/env bash
# Draws the application icon at every size we ship: the PNGs (installed as the
# hicolor theme's icons, 16 to 256 pixels), the tray's and the .ico. They are
# committed; run this again only when the artwork changes.
set -euo pipefail
cd "$(dirname "$0")/../icons"
draw() {  # size output
  local s=$1 r=$(( $1 * 22 / 100 ))
  convert -size "${s}x${s}" xc:none \
    -fill '#0e1220' -draw "roundrectangle 0,0 $((s-1)),$((s-1)) $r,$r" \
    -fill '#5b7cfa' -draw "roundrectangle $((s*22/100)),$((s*24/100)) $((s*78/100)),$((s*70/100)) $((s*12/100)),$((s*12/100))" \
    -fill '#5b7cfa' -draw "polygon $((s*30/100)),$((s*66/100)) $((s*30/100)),$((s*82/100)) $((s*46/100)),$((s*66/100))" \
    -fill '#0e1220' -draw "circle $((s*38/100)),$((s*47/100)) $((s*38/100+s*5/100)),$((s*47/100))" \
    -fill '#0e1220' -draw "circle $((s*62/100)),$((s*47/100)) $((s*62/100+s*5/100)),$((s*47/100))" \
    -define png:color-type=6 "PNG32:$2"
}
draw 32 32x32.png
draw 128 128x128.png
draw 256 icon.png
draw 32 tray.png
for s in 16 24 48 64; do draw "$s" "${s}x${s}.png"; done
convert 16x16.png 24x24.png 32x32.png 48x48.png 64x64.png icon.png icon.ico

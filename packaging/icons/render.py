#!/usr/bin/python3
"""Renders the app's icon, packaging/quellmark.svg, into the hicolor PNG sizes beside this script
(hicolor/<size>x<size>/apps/quellmark.png), for desktops and panels that want pixels. Run it after
changing the SVG. Needs Debian's python3-gi, gir1.2-gdkpixbuf-2.0 and librsvg2-common."""
import os

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "quellmark.svg")

for size in SIZES:
    folder = os.path.join(HERE, "hicolor", f"{size}x{size}", "apps")
    os.makedirs(folder, exist_ok=True)
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(SOURCE, size, size)
    pixbuf.savev(os.path.join(folder, "quellmark.png"), "png", [], [])

#!/usr/bin/env python3
"""Converts an `xwd -root` dump (ZPixmap, 24 or 32 bits per pixel) to PNG with the standard
library only, for screenshots where ImageMagick is not installed. Usage: xwd_to_png.py IN OUT"""
import os
import sys

# One reader of window dumps for every screenshot test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from meter_pixels import read_xwd, write_png  # noqa: E402


def convert(source, target):
    width, height, rows = read_xwd(source)
    write_png(target, width, height, rows)


if __name__ == "__main__":
    convert(sys.argv[1], sys.argv[2])

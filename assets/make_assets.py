#!/usr/bin/python3
"""Regenerates the launcher fonts, the launcher picture and the window icon.

Fonts: subsets of the DejaVu Sans faces (Debian's fonts-dejavu-core; free
licence, see assets/LICENSE-fonts.txt) cut to the glyphs the launcher draws.
Pictures: drawn here, the project's own work.
Needs Debian's python3-fonttools and python3-pil.
"""
import math
import os
import sys

from fontTools import subset
from PIL import Image, ImageDraw, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
FONTS = "/usr/share/fonts/truetype/dejavu"
GLYPHS = "U+0020-00FF,U+2022,U+2026"


def make_font(src, dst):
    opts = subset.Options()
    opts.layout_features = []
    opts.hinting = False
    opts.name_IDs = ["*"]
    opts.notdef_outline = True
    font = subset.load_font(os.path.join(FONTS, src), opts)
    s = subset.Subsetter(opts)
    s.populate(unicodes=subset.parse_unicodes(GLYPHS))
    s.subset(font)
    subset.save_font(font, os.path.join(HERE, dst), opts)


def island(size):
    """A sunset over a small island: the launcher picture and, shrunk, the icon."""
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    sky = Image.new("RGBA", (size, size))
    px = sky.load()
    for y in range(size):
        t = y / (size - 1)
        top, bottom = (38, 20, 92), (250, 120, 90)
        c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
        for x in range(size):
            px[x, y] = c + (255,)
    mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(mask).rounded_rectangle((0, 0, size - 1, size - 1), radius=size // 5, fill=255)
    img.paste(sky, (0, 0), mask)
    d = ImageDraw.Draw(img)
    # Sun with a soft glow.
    cx, cy, r = size * 0.5, size * 0.56, size * 0.2
    glow = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    ImageDraw.Draw(glow).ellipse((cx - r * 1.5, cy - r * 1.5, cx + r * 1.5, cy + r * 1.5), fill=(255, 210, 120, 110))
    glow = glow.filter(ImageFilter.GaussianBlur(size / 40))
    img.alpha_composite(Image.composite(glow, Image.new("RGBA", (size, size), (0, 0, 0, 0)), mask))
    d = ImageDraw.Draw(img)
    d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=(255, 226, 140, 255))
    # Sea.
    sea_top = int(size * 0.64)
    sea = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    sd = ImageDraw.Draw(sea)
    for y in range(sea_top, size):
        t = (y - sea_top) / (size - sea_top)
        c = (int(30 + 10 * t), int(90 - 40 * t), int(160 - 60 * t), 255)
        sd.line((0, y, size, y), fill=c)
    for i in range(6):
        y = sea_top + (i + 1) * (size - sea_top) / 8
        w = size * (0.18 - i * 0.02)
        sd.line((cx - w, y, cx + w, y), fill=(255, 220, 150, 160), width=max(1, size // 128))
    img.alpha_composite(Image.composite(sea, Image.new("RGBA", (size, size), (0, 0, 0, 0)), mask))
    d = ImageDraw.Draw(img)
    # Island and palm.
    ix = size * 0.28
    d.ellipse((ix - size * 0.2, sea_top - size * 0.05, ix + size * 0.2, sea_top + size * 0.06), fill=(40, 24, 60, 255))
    trunk = [(ix + size * 0.01 * math.sin(t / 10 * 2.4), sea_top - size * 0.32 * t / 10) for t in range(11)]
    d.line(trunk, fill=(40, 24, 60, 255), width=max(2, size // 45), joint="curve")
    tx, ty = trunk[-1]
    for a in (-150, -115, -70, -30, 10):
        ang = math.radians(a)
        pts = []
        for k in range(9):
            f = k / 8
            pts.append((tx + math.cos(ang) * size * 0.16 * f, ty + math.sin(ang) * size * 0.16 * f + (size * 0.06) * f * f))
        d.line(pts, fill=(40, 24, 60, 255), width=max(2, size // 40), joint="curve")
    return img


def main():
    make_font("DejaVuSans-Bold.ttf", "launcher_font_bold.ttf")
    make_font("DejaVuSans.ttf", "launcher_font_regular.ttf")
    big = island(1024)
    big.save(os.path.join(HERE, "launcher_picture.png"), optimize=True)
    small = big.resize((64, 64), Image.LANCZOS)
    with open(os.path.join(HERE, "app_icon.rgba"), "wb") as f:
        f.write(small.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())

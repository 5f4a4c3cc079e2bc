#!/usr/bin/env python3
"""Draws the brand lockup shown in the top bar and writes it as WebP (src/assets/logo.webp).

The mark is the application icon's (a rounded square in the interface's blue gradient, a
white open ring and a green dot), followed by the word "Corvia" in Poppins Bold from the
page's own font package. Drawn four times larger and scaled down for smooth edges; the
result is twice the size it is shown at, for sharp text on dense screens.

Needs Pillow with FreeType and WebP (Debian: python3-pil). The file it writes is committed,
so building the page does not need this script.
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)
FONT = os.path.join(UI, "node_modules", "@fontsource", "poppins", "files", "poppins-latin-700-normal.woff")
OUT = os.path.join(UI, "src", "assets", "logo.webp")

BLUE = (0x42, 0xA4, 0xD9)
BLUE_DARK = (0x2B, 0x7F, 0xAF)
GREEN = (0x95, 0xC1, 0x2B)
INK = (0x26, 0x33, 0x3A)
WHITE = (0xFF, 0xFF, 0xFF)

SHOWN_HEIGHT = 36  # CSS pixels in the top bar
SCALE = 2  # pixels per CSS pixel in the file
SUPER = 4  # supersampling while drawing


def mark(size):
    """The icon: gradient rounded square, open ring, green dot; size × size, RGBA."""
    gradient = Image.new("RGBA", (size, size))
    px = gradient.load()
    for y in range(size):
        for x in range(size):
            t = (x + y) / (2 * (size - 1))
            px[x, y] = tuple(round(BLUE[i] + (BLUE_DARK[i] - BLUE[i]) * t) for i in range(3)) + (255,)
    mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(mask).rounded_rectangle((0, 0, size - 1, size - 1), radius=size * 0.26, fill=255)
    out = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    out.paste(gradient, (0, 0), mask)
    draw = ImageDraw.Draw(out)
    c = size / 2
    outer, width = size * 0.29, size * 0.10
    draw.arc((c - outer, c - outer, c + outer, c + outer), start=40, end=320, fill=WHITE, width=round(width))
    r = size * 0.075
    dx = c + size * 0.20
    draw.ellipse((dx - r, c - r, dx + r, c + r), fill=GREEN)
    return out


def main():
    if not os.path.exists(FONT):
        sys.exit(f"font not found (run npm ci in ui/ first): {FONT}")
    h = SHOWN_HEIGHT * SCALE * SUPER
    font = ImageFont.truetype(FONT, round(h * 0.62))
    word = "Corvia"
    left, top, right, bottom = font.getbbox(word)
    gap = round(h * 0.28)
    width = h + gap + (right - left) + round(h * 0.04)
    image = Image.new("RGBA", (width, h), (0, 0, 0, 0))
    image.alpha_composite(mark(h), (0, 0))
    draw = ImageDraw.Draw(image)
    # Centre the letters' ink (cap height and x-height together) on the mark.
    ink_top, ink_bottom = font.getbbox("Corvia")[1], font.getbbox("Cor")[3]
    y = (h - (ink_bottom - ink_top)) / 2 - ink_top
    draw.text((h + gap - left, y), word, font=font, fill=INK + (255,))
    final = image.resize((width // SUPER, h // SUPER), Image.LANCZOS)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    final.save(OUT, "WEBP", lossless=True, quality=100, method=6)
    print(f"{OUT}: {final.size[0]}×{final.size[1]}, {os.path.getsize(OUT)} bytes")


if __name__ == "__main__":
    main()

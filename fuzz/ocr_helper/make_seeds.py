#!/usr/bin/env python3
"""Writes the hand-made seeds of the OCR helper's fuzzer into corpus/ beside this script.

Small PDFs that each take the extraction down one road: a text layer, an image to recognise,
a blank page, a turned page, a page too large to draw, a layer of only white space, a box
upside down, a missing object, a file without its cross-reference table.
Usage: make_seeds.py (run again only to change the seeds; the fuzzer adds its own finds).
"""

import os
import sys
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "fixtures", "pdf"))
from make_pdfs import Pdf, pdf_string  # noqa: E402


def page_text(text, size=12):
    return b"BT /F1 %d Tf 10 40 Td " % size + pdf_string(text) + b" Tj ET\n"


def bars(width, height):
    """A grey image with dark strokes, enough for the recogniser to find something."""
    rows = []
    for y in range(height):
        row = bytearray(255 for _ in range(width))
        if height // 4 <= y < 3 * height // 4:
            for x in range(width):
                if (x // 3) % 3 == 0:
                    row[x] = 0
        rows.append(bytes(row))
    return width, height, b"".join(rows)


def seeds():
    small = b"[0 0 200 80]"
    image = b"q 200 0 0 80 0 0 cm /Im1 Do Q\n"

    pdf = Pdf()
    pdf.add_page(page_text("Città è già più"), media_box=small)
    yield "text-layer.pdf", pdf.bytes()

    pdf = Pdf()
    pdf.add_page(image, bars(60, 24), media_box=small)
    yield "image-only.pdf", pdf.bytes()

    pdf = Pdf()
    pdf.add_page(b"", media_box=small)
    pdf.add_page(page_text("seconda"), media_box=small)
    yield "blank-then-text.pdf", pdf.bytes()

    pdf = Pdf()
    pdf.add_page(b"BT /F1 12 Tf 10 40 Td (   ) Tj T* ( ) Tj ET\n" + image, bars(40, 16), media_box=small)
    yield "white-space-layer.pdf", pdf.bytes()

    pdf = Pdf()
    pdf.add_page(image, bars(60, 24), media_box=b"[0 0 200 80] /Rotate 90")
    yield "turned.pdf", pdf.bytes()

    pdf = Pdf()
    pdf.add_page(b"", media_box=b"[0 0 100000000000000000000 80]")
    pdf.add_page(image, bars(20, 8), media_box=small)
    yield "huge-box.pdf", pdf.bytes()

    pdf = Pdf()
    pdf.add_page(page_text("rovescio"), media_box=b"[200 80 0 0]")
    yield "inverted-box.pdf", pdf.bytes()

    pdf = Pdf()
    pdf.add_page(b"", media_box=small)
    data = pdf.bytes().replace(b"/Contents 4 0 R", b"/Contents 99 0 R")
    yield "missing-object.pdf", data

    pdf = Pdf()
    pdf.add_page(page_text("senza xref"), media_box=small)
    data = pdf.bytes()
    yield "no-xref.pdf", data[:data.index(b"xref")] + b"%%EOF\n"

    # Compressed content, as most real PDFs have.
    content = zlib.compress(page_text("compresso"), 9)
    pdf = Pdf()
    pdf.add_page(b"", media_box=small)
    pdf.objects[3] = (b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(content) + content +
                      b"\nendstream")  # object 4: the content stream of the only page
    yield "flate-content.pdf", pdf.bytes()


def main():
    corpus = os.path.join(here, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(corpus, "seed-" + name), "wb") as file:
            file.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the preview benchmark's two PDFs of 300 A4 pages each into OUTPUT_FOLDER.

Usage: make_corpus.py OUTPUT_FOLDER

  text-300.pdf   Italian text on every page (a text layer), as the PDF fixtures write it
  scan-300.pdf   the same kind of pages scanned at 200 dpi (images only, no text layer); eight
                 page images drawn once and used in turn, so the file stays small
  text-300-<n>.txt, scan-300-<n>.txt  the text of page n, white space folded

The PDF writer and the scan are the fixtures' own (tests/fixtures/pdf/make_pdfs.py); the same
inputs give the same bytes.
"""

import os
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "pdf"))
import make_pdfs as fx  # noqa: E402

PAGES = 300
DISTINCT_SCANS = 8


def page_paragraph_lines(n):
    return fx.page_lines(fx.page_paragraphs(n * 5, 6))


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_corpus.py OUTPUT_FOLDER")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    pdf = fx.Pdf()
    for n in range(1, PAGES + 1):
        lines = page_paragraph_lines(n)
        pdf.add_page(fx.text_content(lines))
        fx.write_text(os.path.join(out, f"text-300-{n}.txt"), fx.folded(lines))
    fx.write(os.path.join(out, "text-300.pdf"), pdf.bytes())

    with tempfile.TemporaryDirectory(prefix="corvia-bench-preview-") as work:
        distinct = [page_paragraph_lines(k) for k in range(DISTINCT_SCANS)]
        images = fx.scanned_images(distinct, work)
        pdf = fx.Pdf()
        image_ids = []
        for width, height, pixels in images:
            image_ids.append(pdf.add(fx.stream(zlib.compress(pixels, 9),
                                               b" /Type /XObject /Subtype /Image /Width %d /Height %d"
                                               b" /ColorSpace /DeviceGray /BitsPerComponent 8"
                                               b" /Filter /FlateDecode" % (width, height))))
        for n in range(1, PAGES + 1):
            k = n % DISTINCT_SCANS
            content_id = pdf.add(fx.stream(fx.IMAGE_CONTENT))
            pdf.pages.append(pdf.add(
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im1 %d 0 R >> >>"
                b" /Contents %d 0 R >>" % (fx.PAGE_WIDTH, fx.PAGE_HEIGHT, image_ids[k], content_id)))
            fx.write_text(os.path.join(out, f"scan-300-{n}.txt"), fx.folded(distinct[k]))
        fx.write(os.path.join(out, "scan-300.pdf"), pdf.bytes())


if __name__ == "__main__":
    main()

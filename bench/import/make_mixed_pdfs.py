#!/usr/bin/env python3
"""Writes the PDFs of the import benchmark's mixed folder with the fixture writer's own pages.

Usage: make_mixed_pdfs.py FIXTURE_SCRIPT_FOLDER OUTPUT_FOLDER

  testo-NN.pdf      60 text PDFs of 5 to 30 pages, each starting at another paragraph
  scansione-N.pdf   8 scans of 4 to 12 pages (grey images only, no text layer)

The same inputs give the same bytes.
"""

import os
import sys
import tempfile

TEXT_PDFS = 60
SCAN_PAGES = [4, 7, 12, 5, 9, 6, 11, 8]


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_mixed_pdfs.py FIXTURE_SCRIPT_FOLDER OUTPUT_FOLDER")
    sys.path.insert(0, sys.argv[1])
    import make_pdfs  # the fixtures' hand-written PDF pages and scans

    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    count = len(make_pdfs.PARAGRAPHS)
    for n in range(TEXT_PDFS):
        pages = 5 + (n * 7) % 26
        pdf = make_pdfs.Pdf()
        for k in range(pages):
            pdf.add_page(make_pdfs.text_content(make_pdfs.page_lines(
                make_pdfs.page_paragraphs((n + 7 * k) % count, 12))))
        make_pdfs.write(os.path.join(out, f"testo-{n:02d}.pdf"), pdf.bytes())
    with tempfile.TemporaryDirectory(prefix="corvia-bench-scans-") as work:
        for n, pages in enumerate(SCAN_PAGES):
            lines = [make_pdfs.page_lines(make_pdfs.page_paragraphs((5 * n + 3 * k) % count, 5))
                     for k in range(pages)]
            # write_scan also writes the expected text of each page beside the scan: not needed here.
            make_pdfs.write_scan(work, f"scansione-{n}", lines, work)
            os.replace(os.path.join(work, f"scansione-{n}.pdf"), os.path.join(out, f"scansione-{n}.pdf"))


if __name__ == "__main__":
    main()

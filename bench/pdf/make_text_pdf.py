#!/usr/bin/env python3
"""Writes a text PDF of many pages for the PDF benchmark, with the fixture writer's own pages.

Usage: make_text_pdf.py FIXTURE_SCRIPT_FOLDER OUTPUT.pdf PAGES
"""

import os
import sys


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: make_text_pdf.py FIXTURE_SCRIPT_FOLDER OUTPUT.pdf PAGES")
    sys.path.insert(0, sys.argv[1])
    import make_pdfs  # the fixtures' hand-written PDF pages

    pages = int(sys.argv[3])
    pdf = make_pdfs.Pdf()
    count = len(make_pdfs.PARAGRAPHS)
    for k in range(pages):
        pdf.add_page(make_pdfs.text_content(make_pdfs.page_lines(
            make_pdfs.page_paragraphs((7 * k) % count, 12))))
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "wb") as file:
        file.write(pdf.bytes())
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()

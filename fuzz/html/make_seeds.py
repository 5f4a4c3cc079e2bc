#!/usr/bin/env python3
"""Writes the seeds of fuzz-html and fuzz-epub (web_fuzz.hpp: one byte of mode, then the rest)
from the committed fixtures: pages as html and as xhtml, books whole and as their parts."""
import os
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
html_fixtures = os.path.join(root, "tests", "fixtures", "html")
epub_fixtures = os.path.join(root, "tests", "fixtures", "epub")


def write(folder, name, data):
    with open(os.path.join(here, "..", folder, "corpus", name), "wb") as f:
        f.write(data)


for name in sorted(os.listdir(html_fixtures)):
    if name.endswith(".html"):
        data = open(os.path.join(html_fixtures, name), "rb").read()
        write("html", "seed-" + name[:-5], b"\x00" + data)
with zipfile.ZipFile(os.path.join(epub_fixtures, "racconto.epub")) as book:
    chapter = book.read("EPUB/text/ch001.xhtml")
    write("html", "seed-chapter-xhtml", b"\x01" + chapter)
    parts = [name.encode() + b"\n" + book.read(name) for name in book.namelist() if not name.endswith(".css")]
    write("epub", "seed-racconto-parts", b"\x01" + b"\n@@\n".join(parts))
for name in ("racconto.epub", "racconto-epub2.epub", "verbale.epub", "racconto-protetto.epub"):
    write("epub", "seed-" + name[:-5], b"\x00" + open(os.path.join(epub_fixtures, name), "rb").read())

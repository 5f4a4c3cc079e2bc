#!/usr/bin/env python3
# Writes bench-documents' corpus with the real writers: COUNT documents per kind, their text from
# 10 KB to 5 MB (sizes spread evenly on a log scale), under FOLDER/<kind>/.
#   docx, odt: flat ODT sources written here (headings of two levels, paragraphs, a table every
#              few sections, footnotes), saved by LibreOffice headless, one soffice run per kind;
#   pptx:      Markdown slides written here (a title, five points, notes), saved by pandoc;
#   odp:       those pptx opened and saved by LibreOffice.
# Usage: make_corpus.py FOLDER [COUNT]   (Debian: libreoffice-writer-nogui,
# libreoffice-impress-nogui, pandoc). Run by bench-documents when FOLDER is empty.
import math
import pathlib
import random
import subprocess
import sys
import tempfile

WORDS = ("contratto locazione canone città perché caffè società assemblea bilancio verbale "
         "riunione consiglio fornitore pagamento scadenza fattura cliente ordine consegna "
         "magazzino inventario responsabile progetto attività relazione comune provincia "
         "regione documento allegato firma data importo totale spese condominio acqua "
         "riscaldamento elettricità manutenzione giardino scala ascensore tetto finestre").split()


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(8, 20))]
    return " ".join(words).capitalize() + "."


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


FODT_HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:styles>
 <style:style style:name="Standard" style:family="paragraph"/>
 <style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph" style:default-outline-level="1"/>
 <style:style style:name="Heading_20_2" style:display-name="Heading 2" style:family="paragraph" style:default-outline-level="2"/>
</office:styles>
<office:body><office:text>
"""


def fodt(rng, text_bytes):
    out = [FODT_HEAD]
    size = 0
    section = 0
    while size < text_bytes:
        section += 1
        level = 1 if section % 4 == 1 else 2
        out.append(f'<text:h text:style-name="Heading_20_{level}" text:outline-level="{level}">'
                   f'{section}. {escape(sentence(rng)[:40])}</text:h>\n')
        for _ in range(rng.randint(3, 8)):
            paragraph = " ".join(sentence(rng) for _ in range(rng.randint(2, 6)))
            note = ""
            if rng.random() < 0.1:
                note = ('<text:note text:note-class="footnote"><text:note-citation>*</text:note-citation>'
                        f'<text:note-body><text:p>{escape(sentence(rng))}</text:p></text:note-body></text:note>')
            out.append(f'<text:p text:style-name="Standard">{escape(paragraph)}{note}</text:p>\n')
            size += len(paragraph.encode())
        if section % 3 == 0:
            out.append("<table:table><table:table-column table:number-columns-repeated=\"3\"/>")
            for _ in range(rng.randint(3, 10)):
                cells = "".join(f"<table:table-cell><text:p>{escape(rng.choice(WORDS))} {rng.randint(1, 999)}</text:p>"
                                "</table:table-cell>" for _ in range(3))
                out.append(f"<table:table-row>{cells}</table:table-row>")
                size += 30
            out.append("</table:table>\n")
    out.append("</office:text></office:body></office:document>\n")
    return "".join(out)


def slides(rng, text_bytes):
    out = []
    size = 0
    number = 0
    while size < text_bytes:
        number += 1
        title = sentence(rng)[:50]
        points = [sentence(rng) for _ in range(5)]
        notes = " ".join(sentence(rng) for _ in range(3))
        out.append(f"# {number}. {title}\n\n" + "".join(f"- {p}\n" for p in points) +
                   f"\n::: notes\n{notes}\n:::\n\n")
        size += len(title) + sum(len(p) for p in points) + len(notes)
    return "".join(out)


def soffice(target_format, sources, outdir, profile):
    # One office for the whole batch; it writes each output beside the others in outdir.
    for start in range(0, len(sources), 50):
        subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to",
                        target_format, "--outdir", str(outdir)] + [str(s) for s in sources[start:start + 50]],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    folder = pathlib.Path(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rng = random.Random(20)
    sizes = [int(10_000 * math.exp(math.log(500) * i / max(count - 1, 1))) for i in range(count)]
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        profile = work / "profile"
        sources = []
        for i, size in enumerate(sizes):
            path = work / f"documento-{i:03d}.fodt"
            path.write_text(fodt(rng, size), encoding="utf-8")
            sources.append(path)
        for kind in ("docx", "odt"):
            (folder / kind).mkdir(parents=True, exist_ok=True)
            soffice(kind, sources, folder / kind, profile)
        (folder / "pptx").mkdir(parents=True, exist_ok=True)
        # Slides carry less text each: the presentations go up to a tenth of the documents' sizes.
        for i, size in enumerate(sizes):
            markdown = work / f"presentazione-{i:03d}.md"
            markdown.write_text(slides(rng, size // 10), encoding="utf-8")
            subprocess.run(["pandoc", str(markdown), "-o", str(folder / "pptx" / f"presentazione-{i:03d}.pptx")],
                           check=True)
        (folder / "odp").mkdir(parents=True, exist_ok=True)
        soffice("odp", sorted((folder / "pptx").iterdir()), folder / "odp", profile)


main()

#!/usr/bin/env python3
"""Writes bench-documents' corpus with the real writers: COUNT documents per kind (default 200),
their text from 10 KB to 5 MB (sizes spread evenly on a log scale), under FOLDER/<kind>/
(default build/bench-data/documents).

  docx, odt, html, epub, pptx  pandoc, from one document tree built here (pandoc's JSON form, so
                               no Markdown is parsed): Italian text, headings of two levels,
                               paragraphs, a table every third section, footnotes; the slides
                               (one per second-level heading) also carry speaker notes;
  odp                          LibreOffice headless, from those pptx;
  doc, rtf                     LibreOffice headless, from those odt;
  eml, mbox                    Python's email and mailbox packages (plain text, an HTML alternative
                               every third message, a PDF attachment every fourth).

Presentations go from 10 KB to --slides-max bytes of text (default 500 KB): LibreOffice takes
about 40 s a MB of slides to save them as odp, so a corpus of slides up to 5 MB (160 MB of text
in all) would keep it busy for about two hours; --slides-max 5000000 writes it all the same.

A kind whose folder already holds COUNT files is skipped, and so is each file already written (a
file appears only when complete), so an interrupted run goes on where it stopped and a corpus
copied in is kept. pandoc runs in as many processes as there are cores.
Usage: make_corpus.py [FOLDER] [COUNT] [--slides-max BYTES]   (Debian: pandoc, libreoffice-writer-nogui,
libreoffice-impress-nogui)."""
import argparse
import concurrent.futures
import json
import mailbox
import math
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage
from email.utils import format_datetime

WORDS = ("contratto locazione canone città perché caffè società assemblea bilancio verbale "
         "riunione consiglio fornitore pagamento scadenza fattura cliente ordine consegna "
         "magazzino inventario responsabile progetto attività relazione comune provincia "
         "regione documento allegato firma data importo totale spese condominio acqua "
         "riscaldamento elettricità manutenzione giardino scala ascensore tetto finestre "
         "conduttore locatore immobile clausola articolo codice civile termine bolletta").split()
PANDOC_KINDS = ("pptx", "docx", "odt", "html", "epub")  # pptx first: odp is made from it meanwhile
NAME = {"docx": "documento", "odt": "documento", "html": "pagina", "epub": "libro", "pptx": "presentazione",
        "odp": "presentazione", "doc": "documento", "rtf": "documento", "eml": "messaggio", "mbox": "casella"}


def sentence(rng, low=8, high=20):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high))).capitalize() + "."


def inlines(text):
    out = []
    for word in text.split(" "):
        if out:
            out.append({"t": "Space"})
        out.append({"t": "Str", "c": word})
    return out


def para(text, extra=()):
    return {"t": "Para", "c": inlines(text) + list(extra)}


def table(rng):
    def cell(text):
        return [["", [], []], {"t": "AlignDefault"}, 1, 1, [{"t": "Plain", "c": inlines(text)}]]

    def row(cells):
        return [["", [], []], [cell(c) for c in cells]]

    head = row(["Voce", "Quantità", "Importo"])
    body = [row([rng.choice(WORDS), str(rng.randint(1, 99)), f"{rng.randint(1, 9999)},00 €"])
            for _ in range(rng.randint(3, 10))]
    columns = [[{"t": "AlignDefault"}, {"t": "ColWidthDefault"}]] * 3
    return {"t": "Table", "c": [["", [], []], [None, []], columns, [["", [], []], [head]],
                                [[["", [], []], 0, [], body]], [["", [], []], []]]}


def document(rng, text_bytes, title, speaker_notes):
    """pandoc's document tree of about text_bytes of text, and the text's size."""
    blocks, size, section = [], 0, 0
    while size < text_bytes:
        section += 1
        level = 1 if section % 4 == 1 else 2
        heading = f"{section}. {sentence(rng, 3, 6)}"
        blocks.append({"t": "Header", "c": [level, ["", [], []], inlines(heading)]})
        size += len(heading.encode())
        for _ in range(rng.randint(3, 8)):
            text = " ".join(sentence(rng) for _ in range(rng.randint(2, 6)))
            note = []
            if rng.random() < 0.1:
                note_text = sentence(rng)
                note = [{"t": "Note", "c": [para(note_text)]}]
                size += len(note_text.encode())
            blocks.append(para(text, note))
            size += len(text.encode())
        if section % 3 == 0:
            blocks.append(table(rng))
            size += 200
        if speaker_notes and level == 2:
            notes = " ".join(sentence(rng) for _ in range(3))
            blocks.append({"t": "Div", "c": [["", ["notes"], []], [para(notes)]]})
            size += len(notes.encode())
    meta = {"title": {"t": "MetaInlines", "c": inlines(title)}, "lang": {"t": "MetaInlines", "c": inlines("it-IT")}}
    return {"pandoc-api-version": [1, 22, 2, 1], "meta": meta, "blocks": blocks}


def missing(folder, kind, count):
    return [i for i in range(count) if not (folder / kind / f"{NAME[kind]}-{i:03d}.{kind}").exists()]


def write_with_pandoc(folder, kind, i, size, work):
    """Document i of `kind` (the same text in every kind), unless it is there already."""
    target = folder / kind / f"{NAME[kind]}-{i:03d}.{kind}"
    if not target.exists():
        rng = random.Random(f"{i}")  # the same text in every kind
        tree = document(rng, size, f"{NAME[kind].capitalize()} {i}: {sentence(rng, 3, 5)}", kind == "pptx")
        source = work / f"{kind}-{i:03d}.json"
        source.write_text(json.dumps(tree, ensure_ascii=False), encoding="utf-8")
        partial = target.with_name("." + target.name)  # hidden until complete
        options = ["--slide-level=2"] if kind == "pptx" else ["--standalone"] if kind == "html" else []
        subprocess.run(["pandoc", "-f", "json", str(source), *options, "-o", str(partial)], check=True,
                       stderr=subprocess.DEVNULL)
        partial.rename(target)
        source.unlink()


def soffice(folder, source_kind, kind, count, profile):
    """kind from source_kind with LibreOffice headless, in batches of 10 (one office per batch,
    so that its start-up is paid rarely and a stopped run keeps what it wrote)."""
    todo = missing(folder, kind, count)
    if not todo:
        return
    (folder / kind).mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as out:
        for start in range(0, len(todo), 10):
            batch = [folder / source_kind / f"{NAME[source_kind]}-{i:03d}.{source_kind}" for i in todo[start:start + 10]]
            subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", kind,
                            "--outdir", out, *map(str, batch)], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            for i, source in zip(todo[start:start + 10], batch):
                # LibreOffice names its output after the source: same stem, the kind's extension.
                written = pathlib.Path(out) / f"{source.stem}.{kind}"
                written.rename(folder / kind / f"{NAME[kind]}-{i:03d}.{kind}")
    print(f"{kind}: {len(todo)} file in {time.monotonic() - started:.0f} s (LibreOffice)", flush=True)


def message(rng, i, size):
    m = EmailMessage()
    m["From"] = "Giulia Bianchi <giulia.bianchi@example.it>"
    m["To"] = "Marco Rossi <marco.rossi@example.it>"
    m["Subject"] = f"Messaggio {i}: {sentence(rng, 3, 5)}"
    m["Date"] = format_datetime(datetime(2024, 1, 1, tzinfo=timezone.utc) + timedelta(hours=i))
    body = "\n\n".join(" ".join(sentence(rng) for _ in range(3)) for _ in range(max(1, size // 300)))
    m.set_content(body)
    if i % 3 == 0:
        m.add_alternative("<html><body><p>%s</p></body></html>" % body.replace("\n\n", "</p><p>"), subtype="html")
    if i % 4 == 0:
        m.add_attachment(rng.randbytes(2000), maintype="application", subtype="pdf", filename=f"allegato-{i}.pdf")
    return m


def write_mail(folder, sizes):
    for kind in ("eml", "mbox"):
        (folder / kind).mkdir(parents=True, exist_ok=True)
        started, todo = time.monotonic(), missing(folder, kind, len(sizes))
        for i in todo:
            rng = random.Random(f"{kind}{i}")
            target = folder / kind / f"{NAME[kind]}-{i:03d}.{kind}"
            partial = target.with_name("." + target.name)
            if kind == "eml":
                partial.write_bytes(message(rng, i, sizes[i]).as_bytes())
            else:
                # A mailbox of messages of up to 20 KB each, as many as its size asks.
                partial.unlink(missing_ok=True)
                box = mailbox.mbox(partial)
                for j in range(max(1, sizes[i] // 20_000)):
                    box.add(message(rng, j, min(sizes[i], 20_000)))
                box.close()
            partial.rename(target)
        if todo:
            print(f"{kind}: {len(todo)} file in {time.monotonic() - started:.0f} s (Python)", flush=True)


def main():
    parser = argparse.ArgumentParser(description="Writes bench-documents' corpus.")
    parser.add_argument("folder", nargs="?", default="build/bench-data/documents", type=pathlib.Path)
    parser.add_argument("count", nargs="?", default=200, type=int)
    parser.add_argument("--slides-max", default=500_000, type=int)
    arguments = parser.parse_args()
    folder, count = arguments.folder, arguments.count

    def spread(largest):
        return [int(10_000 * math.exp(math.log(largest / 10_000) * i / max(count - 1, 1))) for i in range(count)]

    sizes, slide_sizes = spread(5_000_000), spread(max(arguments.slides_max, 10_000))
    folder.mkdir(parents=True, exist_ok=True)
    write_mail(folder, sizes)
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        profile = work / "profile"
        for kind in PANDOC_KINDS:
            (folder / kind).mkdir(parents=True, exist_ok=True)
        # The largest documents first, so the pool does not end on one long run.
        todo = sorted({i for kind in PANDOC_KINDS for i in missing(folder, kind, count)}, reverse=True)
        odp = None
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            for kind in PANDOC_KINDS:
                # One kind at a time, so each kind's time is its own and odp can start early.
                started, written = time.monotonic(), missing(folder, kind, count)
                list(pool.map(lambda i: write_with_pandoc(folder, kind, i, (slide_sizes if kind == "pptx" else sizes)[i], work), todo))
                if written:
                    print(f"{kind}: {len(written)} file in {time.monotonic() - started:.0f} s (pandoc)", flush=True)
                if kind == "pptx":
                    # LibreOffice is single-threaded: it turns the slides into odp beside pandoc.
                    odp = threading.Thread(target=soffice, args=(folder, "pptx", "odp", count, work / "impress"))
                    odp.start()
        soffice(folder, "odt", "doc", count, profile)
        soffice(folder, "odt", "rtf", count, profile)
        if odp:
            odp.join()
    short = [kind for kind in NAME if missing(folder, kind, count)]
    if short:
        sys.exit(f"make_corpus.py: incomplete kinds: {', '.join(short)}")


main()

"""Writes bench-legacy's corpus into FOLDER (default build/bench-data/legacy): COUNT documents per
format (default 200), from about 10 KB to 5 MB, written by the real writers — flat OpenDocument
sources saved as doc and rtf by LibreOffice headless (soffice --convert-to, one batch per
format), e-mails and mailboxes by Python's email and mailbox packages.
Usage: make_corpus.py [FOLDER] [COUNT]"""
import mailbox
import os
import random
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage
from email.utils import format_datetime

folder = sys.argv[1] if len(sys.argv) > 1 else "build/bench-data/legacy"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
random.seed(20)
WORDS = ("il la di che e per un una città perché caffè contratto locazione canone mese anno pagamento "
         "conduttore locatore immobile clausola articolo codice civile termine verbale assemblea "
         "condominio riunione bolletta scadenza fattura preventivo lavori caldaia giovedì").split()
HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
        'office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>\n')
TAIL = "</office:text></office:body></office:document>\n"


def sentence(n):
    return " ".join(random.choice(WORDS) for _ in range(n)) + "."


def size_of(i):
    # Geometric from 10 KB to 5 MB of text across the corpus.
    return int(10_000 * (500 ** (i / max(count - 1, 1))))


def write_sources(src):
    for i in range(count):
        target, parts, written = size_of(i) // 3, [HEAD], 0
        chapter = 0
        while written < target:
            if written // 20_000 >= chapter:
                chapter += 1
                parts.append('<text:h text:outline-level="%d">Capitolo %d</text:h>\n' % (1 + chapter % 3, chapter))
            if random.random() < 0.05:
                row = "".join("<table:table-cell><text:p>%s</text:p></table:table-cell>" % sentence(3) for _ in range(3))
                parts.append('<table:table><table:table-column table:number-columns-repeated="3"/>'
                             "<table:table-row>%s</table:table-row></table:table>\n" % row)
            text = sentence(random.randint(20, 80))
            parts.append("<text:p>%s</text:p>\n" % text)
            written += len(text)
        parts.append(TAIL)
        with open(os.path.join(src, "documento-%03d.fodt" % i), "w") as f:
            f.write("".join(parts))


def convert(src, kind):
    out = os.path.join(folder, kind)
    os.makedirs(out, exist_ok=True)
    if len([n for n in os.listdir(out) if n.endswith("." + kind)]) >= count:
        return
    with tempfile.TemporaryDirectory() as profile:
        files = sorted(os.path.join(src, n) for n in os.listdir(src) if n.endswith(".fodt"))
        subprocess.run(["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", kind,
                        "--outdir", out] + files, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def message(i, size):
    m = EmailMessage()
    m["From"] = "Giulia Bianchi <giulia.bianchi@example.it>"
    m["To"] = "Marco Rossi <marco.rossi@example.it>"
    m["Subject"] = "Messaggio %d: %s" % (i, sentence(4))
    m["Date"] = format_datetime(datetime(2024, 1, 1, tzinfo=timezone.utc) + timedelta(hours=i))
    body = "\n\n".join(sentence(40) for _ in range(max(1, size // 300)))
    m.set_content(body)
    if i % 3 == 0:
        m.add_alternative("<html><body><p>%s</p></body></html>" % body.replace("\n\n", "</p><p>"), subtype="html")
    if i % 4 == 0:
        m.add_attachment(os.urandom(2000), maintype="application", subtype="pdf", filename="allegato-%d.pdf" % i)
    return m


def write_mail():
    eml, mbox = os.path.join(folder, "eml"), os.path.join(folder, "mbox")
    os.makedirs(eml, exist_ok=True)
    os.makedirs(mbox, exist_ok=True)
    for i in range(count):
        size = size_of(i)
        with open(os.path.join(eml, "messaggio-%03d.eml" % i), "wb") as f:
            f.write(message(i, size).as_bytes())
        path = os.path.join(mbox, "casella-%03d.mbox" % i)
        if os.path.exists(path):
            os.remove(path)
        box = mailbox.mbox(path)
        for j in range(max(1, size // 20_000)):
            box.add(message(j, min(size, 20_000)))
        box.close()


os.makedirs(folder, exist_ok=True)
with tempfile.TemporaryDirectory() as src:
    write_sources(src)
    convert(src, "doc")
    convert(src, "rtf")
write_mail()

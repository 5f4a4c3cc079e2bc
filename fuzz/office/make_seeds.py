#!/usr/bin/env python3
# Writes the seeds of fuzz/office/corpus from the office fixtures (tests/fixtures/office): each
# file whole, and its text parts in the parts form (office_invariants.hpp describes both).
import pathlib
import zipfile

here = pathlib.Path(__file__).resolve().parent
fixtures = here.parent.parent / "tests" / "fixtures" / "office"
corpus = here / "corpus"
corpus.mkdir(exist_ok=True)
# docm, dotx and ott are read as docx and odt are, and their fixtures hold the same text.
readers = {"docx": 0, "odt": 1, "pptx": 2, "odp": 3}
for path in sorted(fixtures.iterdir()):
    kind = path.suffix[1:]
    if kind not in readers:
        continue
    reader = readers[kind]
    data = path.read_bytes()
    (corpus / f"{path.stem}-{kind}-whole").write_bytes(bytes([reader << 1]) + data)
    if not zipfile.is_zipfile(path) or "protetta" in path.stem:
        continue
    parts = []
    with zipfile.ZipFile(path) as archive:
        for name in archive.namelist():
            # The text and the parts that lead to it; themes, masters and pictures only cost size.
            if not name.endswith((".xml", ".rels")) or "theme" in name or "Master" in name or "Layout" in name:
                continue
            if kind == "odp" and name == "styles.xml":  # a presentation's text is all in content.xml
                continue
            parts.append(name.encode() + b"\n" + archive.read(name))
    (corpus / f"{path.stem}-{kind}-parts").write_bytes(bytes([(reader << 1) | 1]) + b"\n@@\n".join(parts))

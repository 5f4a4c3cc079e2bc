#!/usr/bin/env python3
"""Turns Debian's Italian manuals into the Markdown files bench-quality imports.

    make_corpus.py OUT [--libreoffice DIR] [--debian-reference DIR]

The import reads Markdown and text, not HTML, so every page becomes one Markdown file holding
the text a reader sees in a browser on Linux: scripts, styles, navigation and hidden elements
are left out, h1..h6 become "#".."######" headings (the import cuts passages with their
section from them), lists become "- " lines and table rows "cell | cell" lines. Each file is
named after its page's title, as a person saving the page would name it; the document name is
what the ranking weighs as a note's title, so the names matter as much as the text.

- OUT/libreoffice/: the LibreOffice help pages of the shared part, Writer, Calc, Draw and
  Impress (libreoffice-help-it). The pages choose between variants with a script (Mac or
  other systems' shortcuts, the module the help was opened from); the variant shown on Linux
  in Writer's help is kept, as help2.js would choose it.
- OUT/debian-reference/: Debian Reference (debian-reference-it), one file per section of each
  chapter (chapters run to 100-200 KB of text), plus the chapter's opening text.

Names are unique over both folders (compared without case): a repeated title gets its module
in brackets, then a number. The list of files written goes to OUT/manifest.tsv (name, source
page). Run by prepare_corpus.sh; the output is never committed.
"""

import argparse
import html.parser
import os
import re
import sys
import unicodedata

LIBREOFFICE_MODULES = [  # folder, label added to a repeated title, application for the switches
    ("shared", "LibreOffice", "WRITER"),
    ("swriter", "Writer", "WRITER"),
    ("scalc", "Calc", "CALC"),
    ("sdraw", "Draw", "DRAW"),
    ("simpress", "Impress", "IMPRESS"),
]

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
        "track", "wbr"}
NEVER_SHOWN = {"head", "script", "style", "noscript", "template", "meta", "link", "title", "img", "input",
               "button", "nav", "object", "svg", "iframe", "colgroup"}
BLOCK = {"address", "article", "aside", "blockquote", "body", "dd", "details", "dialog", "div", "dl", "dt",
         "fieldset", "figcaption", "figure", "footer", "form", "header", "hr", "html", "li", "main", "ol", "p",
         "pre", "section", "summary", "table", "tbody", "thead", "tfoot", "tr", "ul", "caption"}
HEADINGS = {"h1": 1, "h2": 2, "h3": 3, "h4": 4, "h5": 5, "h6": 6}


class Node:
    __slots__ = ("tag", "attrs", "children", "parent")

    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.children = []
        self.parent = parent

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def descendants(self):
        for child in self.children:
            if isinstance(child, Node):
                yield child
                yield from child.descendants()

    def find(self, predicate):
        for node in self.descendants():
            if predicate(node):
                return node
        return None


class TreeBuilder(html.parser.HTMLParser):
    """A small DOM: enough to tell what a browser would show. An end tag closes the nearest
    open element of its name; one with no open element is ignored, as browsers do."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {}, None)
        self.open = [self.root]

    def handle_starttag(self, tag, attrs):
        node = Node(tag, [(k, "" if v is None else v) for k, v in attrs], self.open[-1])
        self.open[-1].children.append(node)
        if tag not in VOID:
            self.open.append(node)

    def handle_startendtag(self, tag, attrs):
        node = Node(tag, [(k, "" if v is None else v) for k, v in attrs], self.open[-1])
        self.open[-1].children.append(node)

    def handle_endtag(self, tag):
        for i in range(len(self.open) - 1, 0, -1):
            if self.open[i].tag == tag:
                del self.open[i:]
                return

    def handle_data(self, data):
        self.open[-1].children.append(data)


def parse(path):
    builder = TreeBuilder()
    with open(path, encoding="utf-8", errors="replace") as f:
        builder.feed(f.read())
    builder.close()
    return builder.root


def reveal_switches(root, application):
    """What help2.js does on load: in every element whose class starts with "switch" and that
    has an id, the spans for this system ("swlnsys…" switches; UNIX) or this application (the
    others) lose their hidden attribute, or the "default…" ones when none matched."""
    for switch in list(root.descendants()):
        if not (switch.attrs.get("class") or "").startswith("switch") or "id" not in switch.attrs:
            continue
        key = "UNIX" if switch.attrs["id"].startswith("swlnsys") else application
        spans = [n for n in switch.descendants() if n.tag == "span" and "id" in n.attrs]
        found = False
        for span in spans:
            if span.attrs["id"].startswith(key):
                span.attrs.pop("hidden", None)
                found = True
        if not found:
            for span in spans:
                if span.attrs["id"].startswith("default"):
                    span.attrs.pop("hidden", None)


def collapse(text):
    return re.sub(r"\s+", " ", text).strip()


class Renderer:
    """Visible text as Markdown lines. `skip` tells elements left out beside the hidden ones."""

    def __init__(self, skip=lambda node: False):
        self.skip = skip
        self.lines = []
        self.inline = []
        self.prefix = ""  # "- " for the first paragraph of a list item

    def shown(self, node):
        if node.tag in NEVER_SHOWN or "hidden" in node.attrs or self.skip(node):
            return False
        style = (node.attrs.get("style") or "").replace(" ", "").lower()
        return "display:none" not in style

    def flush(self):
        text = collapse("".join(self.inline))
        self.inline = []
        if text:
            self.lines.append(self.prefix + text)
            self.prefix = ""
            self.lines.append("")

    def text_of(self, node):
        """The inline text of a subtree (a heading or a table cell), blocks joined by spaces."""
        parts = []

        def walk(n):
            for child in n.children:
                if isinstance(child, str):
                    parts.append(child)
                elif self.shown(child):
                    if child.tag == "br" or child.tag in BLOCK or child.tag in ("td", "th"):
                        parts.append(" ")
                    walk(child)
                    if child.tag in BLOCK or child.tag in ("td", "th"):
                        parts.append(" ")

        walk(node)
        return collapse("".join(parts))

    def render(self, node):
        for child in node.children:
            if isinstance(child, str):
                self.inline.append(child)
                continue
            if not self.shown(child):
                continue
            tag = child.tag
            if tag in HEADINGS:
                self.flush()
                title = self.text_of(child)
                if title:
                    self.lines.append("#" * HEADINGS[tag] + " " + title)
                    self.lines.append("")
            elif tag == "br":
                self.inline.append("\n")
                self.flush_keep_prefix()
            elif tag == "pre":
                self.flush()
                text = "".join(self.raw_text(child)).strip("\n")
                if text.strip():
                    self.lines.extend(line.rstrip() for line in text.split("\n"))
                    self.lines.append("")
            elif tag == "tr":
                self.flush()
                cells = [self.text_of(c) for c in child.children
                         if isinstance(c, Node) and c.tag in ("td", "th") and self.shown(c)]
                cells = [c for c in cells if c]
                if cells:
                    self.lines.append(" | ".join(cells))
            elif tag == "table":
                self.flush()
                self.render(child)
                self.lines.append("")
            elif tag == "li":
                self.flush()
                self.prefix = "- "
                self.render(child)
                self.flush()
                self.prefix = ""
            elif tag in BLOCK:
                self.flush()
                self.render(child)
                self.flush()
            else:
                self.render(child)

    def flush_keep_prefix(self):
        text = collapse("".join(self.inline))
        self.inline = []
        if text:
            self.lines.append(self.prefix + text)
            self.prefix = ""

    def raw_text(self, node):
        for child in node.children:
            if isinstance(child, str):
                yield child
            elif self.shown(child):
                if child.tag == "br":
                    yield "\n"
                yield from self.raw_text(child)

    def markdown(self):
        self.flush()
        out, blank = [], True
        for line in self.lines:
            if not line.strip():
                if not blank:
                    out.append("")
                blank = True
            else:
                out.append(line)
                blank = False
        return "\n".join(out).strip() + "\n"


# ---- names -----------------------------------------------------------------------------

class Names:
    """File names from titles: characters that file systems or shells refuse become "-",
    white space is folded, the name is cut to 150 bytes, and a repeated name (without case)
    gets the label, then a number."""

    def __init__(self):
        self.taken = set()

    @staticmethod
    def clean(title):
        title = unicodedata.normalize("NFC", title)
        title = re.sub(r'[/\\:*?"<>|\x00-\x1f\x7f]', "-", title)
        title = collapse(title).strip(" .-")
        while len(title.encode("utf-8")) > 150:
            title = title[:-1]
        return title.rstrip(" .-") or "Senza titolo"

    def take(self, title, label, repeated):
        base = self.clean(title)
        candidates = [base] if not repeated else []
        candidates.append(f"{base} ({label})")
        for candidate in candidates:
            if candidate.casefold() not in self.taken:
                self.taken.add(candidate.casefold())
                return candidate
        n = 2
        while f"{base} ({label} {n})".casefold() in self.taken:
            n += 1
        self.taken.add(f"{base} ({label} {n})".casefold())
        return f"{base} ({label} {n})"


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# ---- LibreOffice help --------------------------------------------------------------------

def libreoffice_pages(help_root):
    pages = []
    for folder, label, application in LIBREOFFICE_MODULES:
        base = os.path.join(help_root, "text", folder)
        for directory, subdirs, files in os.walk(base):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(".html"):
                    pages.append((os.path.join(directory, name), label, application))
    return pages


def libreoffice_page(path, application):
    root = parse(path)
    title_node = root.find(lambda n: n.tag == "title")
    title = collapse("".join(c for c in title_node.children if isinstance(c, str))) if title_node else ""
    area = root.find(lambda n: n.attrs.get("id") == "DisplayArea")
    if area is None:
        return title, ""
    reveal_switches(area, application)

    def skip(node):
        classes = node.classes()
        if "debug" in classes:
            return True
        # ScriptForge tables hide their heading row (default.css: .sf_table thead).
        return node.tag == "thead" and node.parent is not None and "sf_table" in node.parent.classes()

    renderer = Renderer(skip)
    renderer.render(area)
    text = renderer.markdown()
    if not title:
        first = re.search(r"^# (.+)$", text, re.M)
        title = first.group(1) if first else os.path.splitext(os.path.basename(path))[0]
    return title, text


# ---- Debian Reference ----------------------------------------------------------------------

def strip_number(title):
    """"Capitolo 9. Suggerimenti per il sistema" and "9.1. Suggerimenti per la console" lose
    their numbers, as a saved copy's name would."""
    title = re.sub(r"^Capitolo\s+\d+\.\s*", "", title)
    return re.sub(r"^(\d+\.)+\d*\s*", "", title).strip()


def debian_chapter(path):
    """The chapter's opening text and its sections, each (title, markdown)."""
    root = parse(path)
    chapter = root.find(lambda n: n.tag == "div" and "chapter" in n.classes())
    if chapter is None:
        return []

    def skip(node):
        return node.tag == "div" and any(c in ("navheader", "navfooter", "toc") for c in node.classes())

    renderer = Renderer(skip)
    renderer.render(chapter)
    lines = renderer.markdown().split("\n")
    parts, current = [], []
    for line in lines:
        if line.startswith("## "):
            parts.append(current)
            current = []
        current.append(line)
    parts.append(current)

    out = []
    for i, part in enumerate(parts):
        text = "\n".join(part).strip()
        if not text:
            continue
        heading = next((line for line in part if line.startswith("#")), None)
        if heading is None:
            continue
        # A section's own heading becomes its file's top heading: every level goes up one.
        if i > 0:
            text = re.sub(r"^#(#+ )", r"\1", text, flags=re.M)
        title = strip_number(heading.lstrip("#").strip())
        body = [line for line in text.split("\n")[1:] if line.strip()]
        if body:
            out.append((title, text + "\n"))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--libreoffice", default="/usr/share/libreoffice/help/it")
    parser.add_argument("--debian-reference", default="/usr/share/debian-reference")
    args = parser.parse_args()

    lo_out = os.path.join(args.out, "libreoffice")
    deb_out = os.path.join(args.out, "debian-reference")
    os.makedirs(lo_out)
    os.makedirs(deb_out)

    documents = []  # (folder, title, label, text, source)
    for path, label, application in libreoffice_pages(args.libreoffice):
        title, text = libreoffice_page(path, application)
        # A page that only embeds others shows its title and nothing more.
        if len([line for line in text.split("\n") if line.strip()]) < 2:
            continue
        documents.append((lo_out, title, label, text, os.path.relpath(path, args.libreoffice)))

    chapters = sorted(f for f in os.listdir(args.debian_reference) if re.fullmatch(r"ch\d+\.it\.html", f))
    if not chapters:
        sys.exit(f"make_corpus: no chapters in {args.debian_reference}")
    for chapter in chapters:
        for title, text in debian_chapter(os.path.join(args.debian_reference, chapter)):
            documents.append((deb_out, title, "Debian", text, chapter))

    counts = {}
    for _, title, _, _, _ in documents:
        key = Names.clean(title).casefold()
        counts[key] = counts.get(key, 0) + 1
    names = Names()
    manifest = []
    for folder, title, label, text, source in documents:
        name = names.take(title, label, counts[Names.clean(title).casefold()] > 1) + ".md"
        write(os.path.join(folder, name), text)
        manifest.append(f"{os.path.basename(folder)}/{name}\t{source}")
    write(os.path.join(args.out, "manifest.tsv"), "\n".join(manifest) + "\n")
    print(f"make_corpus: {len(manifest)} files in {args.out}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seeds of fuzz-fts_pages: the structure record and the leaf pages of small real
FTS5 indexes (Python's sqlite3 module carries FTS5), one index per seed, in the target's input
format: records of a 2-byte big-endian length and their bytes.

  python3 fuzz/fts_pages/make_seeds.py fuzz/fts_pages/corpus
"""
import os
import random
import sqlite3
import struct
import sys

WORDS = ["a", "al", "alla", "del", "della", "delle", "delta", "per", "perché", "zeta", "città", "ζωή"]


def seed(page_size, rows, long_rows, deletes, rnd):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE t USING fts5(content, tokenize='unicode61 remove_diacritics 2')")
    db.execute("INSERT INTO t(t, rank) VALUES('pgsz', ?)", (page_size,))
    for i in range(1, rows + 1):
        length = 400 if i <= long_rows else rnd.randint(1, 12)
        db.execute("INSERT INTO t(rowid, content) VALUES(?, ?)", (i * 2, " ".join(rnd.choice(WORDS) for _ in range(length))))
    for i in deletes:
        db.execute("DELETE FROM t WHERE rowid = ?", (i * 2,))
    db.execute("INSERT INTO t(t) VALUES('optimize')")  # one segment, as the target reads
    structure = db.execute("SELECT block FROM t_data WHERE id = 10").fetchone()[0]
    pages = [block for (block,) in db.execute("SELECT block FROM t_data WHERE id > 10 AND (id >> 31) & 63 = 0 "
                                               "AND (id >> 36) & 1 = 0 ORDER BY id")]
    out = b""
    for record in [structure] + pages:
        out += struct.pack(">H", len(record)) + record
    return out


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(5)
    shapes = [(4050, 40, 0, []), (64, 30, 0, []), (32, 12, 2, []), (48, 20, 1, [3, 4])]
    for n, (page_size, rows, long_rows, deletes) in enumerate(shapes):
        with open(os.path.join(folder, f"seed-{n}"), "wb") as f:
            f.write(seed(page_size, rows, long_rows, deletes, rnd))


if __name__ == "__main__":
    main()

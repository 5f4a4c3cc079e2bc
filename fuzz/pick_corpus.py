#!/usr/bin/env python3
"""Adds to a kept corpus the few found inputs that reach the most new coverage edges.

libFuzzer's own merge keeps every input that adds a feature (an edge *and* a hit-count
bucket), which is hundreds of files after a two-minute run. The corpora kept in the
repository stay small enough to read and to replay in every test run, so this counts edges
only, starts from what the kept corpus already covers, and adds at most LIMIT inputs, each
chosen greedily for the most edges not yet covered (the smaller input among equals).

  mkdir /tmp/empty
  ./build-fuzz/fuzz/fuzz-NAME -set_cover_merge=1 -merge_control_file=/tmp/cf /tmp/empty fuzz/NAME/corpus WORK_DIR
  fuzz/pick_corpus.py /tmp/cf fuzz/NAME/corpus [LIMIT]
"""
import hashlib
import os
import shutil
import sys


def read_control(path):
    # With -set_cover_merge the FT lines hold every feature of an input (the COV lines only
    # what was new); a feature of the inline 8-bit counters is the edge index times 8 plus
    # the hit-count bucket.
    lines = open(path).read().split('\n')
    count = int(lines[0])
    files = lines[2:2 + count]
    edges = {f: set() for f in files}
    for line in lines[2 + count:]:
        if line.startswith('FT '):
            parts = line.split()
            edges[files[int(parts[1])]] = {int(f) >> 3 for f in parts[2:]}
    return edges


def main():
    control, corpus = sys.argv[1], os.path.normpath(sys.argv[2])
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    edges = read_control(control)
    kept = {f for f in edges if os.path.normpath(os.path.dirname(f)) == corpus}
    covered = set().union(set(), *(edges[f] for f in kept))
    have = {open(os.path.join(corpus, f), 'rb').read() for f in os.listdir(corpus)}
    candidates = {f: e for f, e in edges.items() if f not in kept}
    added = []
    while candidates and len(added) < limit:
        best = max(candidates, key=lambda f: (len(candidates[f] - covered), -os.path.getsize(f)))
        gain = candidates.pop(best) - covered
        if not gain:
            break
        data = open(best, 'rb').read()
        if data in have:
            continue
        covered |= gain
        have.add(data)
        name = 'found-' + hashlib.sha1(data).hexdigest()[:12]
        shutil.copyfile(best, os.path.join(corpus, name))
        added.append((name, len(gain)))
    total = set().union(set(), *edges.values())
    print(f'{len(added)} inputs added to {corpus} (new edges each: {[g for _, g in added]}); '
          f'edges covered {len(covered)} of {len(total)}')


if __name__ == '__main__':
    main()

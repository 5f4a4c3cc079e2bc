// Writes the seeds of the four workbook fuzz targets (fuzz/xls, xlsx, xlsb, ods: corpus/) from
// the workbook fixtures, in the input format of workbook_fuzz.hpp: each file whole (mode 0),
// and its parts unpacked (mode 1: the zip parts, or the Workbook stream of an xls).
// Needs the fixtures' node packages: (cd tests/fixtures/spreadsheets && npm ci); then
//   node fuzz/xlsx/make_seeds.js
const fs = require('fs');
const path = require('path');
const root = path.join(__dirname, '..', '..');
const XLSX = require(path.join(root, 'tests', 'fixtures', 'spreadsheets', 'node_modules', 'xlsx'));
const CFB = XLSX.CFB;

const fixtures = path.join(root, 'tests', 'fixtures', 'spreadsheets');
const sources = [];
for (const folder of [fixtures, path.join(fixtures, 'real')]) {
  for (const name of fs.readdirSync(folder)) {
    const file = path.join(folder, name);
    // Small files only: the fuzzer works best on inputs of a few kilobytes.
    if (/\.(xls|xlsx|xlsm|xlsb|ods)$/.test(name) && fs.statSync(file).size <= 32768) sources.push(file);
  }
}

const target = (ext) => (ext === 'xlsm' ? 'xlsx' : ext);
let written = 0;
for (const file of sources) {
  const ext = path.extname(file).slice(1);
  const corpus = path.join(__dirname, '..', target(ext), 'corpus');
  fs.mkdirSync(corpus, { recursive: true });
  const base = path.basename(file).replace(/\./g, '-');
  const bytes = fs.readFileSync(file);
  fs.writeFileSync(path.join(corpus, `${base}-whole`), Buffer.concat([Buffer.from([0]), bytes]));
  const container = CFB.read(bytes, { type: 'buffer' });
  let built;
  if (ext === 'xls') {
    const stream = CFB.find(container, 'Workbook') || CFB.find(container, 'Book');
    if (!stream) continue;
    built = Buffer.concat([Buffer.from([1]), Buffer.from('d0cf11e0a1b11ae1', 'hex'), Buffer.from(stream.content)]);
  } else {
    const parts = [];
    container.FullPaths.forEach((full, i) => {
      const entry = container.FileIndex[i];
      if (entry.type !== 2 || !entry.content || entry.name.startsWith('\u0001')) return;  // CFB's own marker
      const name = full.replace(/^[^/]*\//, '');  // CFB puts the archive's own name first
      parts.push(Buffer.concat([Buffer.from(name + '\n'), Buffer.from(entry.content)]));
    });
    const pieces = [Buffer.from([1])];
    parts.forEach((part, i) => {
      if (i > 0) pieces.push(Buffer.from('\n@@\n'));
      pieces.push(part);
    });
    built = Buffer.concat(pieces);
  }
  fs.writeFileSync(path.join(corpus, `${base}-parts`), built);
  written += 2;
}
console.log(`${written} seeds`);

// Writes the benchmark workbook in every format: 200,000 rows of 10 mixed columns (integers,
// decimals, texts both repeated and unique, dates, booleans), as four sheets of 50,000 rows
// because xls holds at most 65,536 rows a sheet. The same data in every file.
//   node make_data.js <folder> [rows]
// Uses SheetJS from tests/fixtures/spreadsheets/node_modules (npm ci there first).
process.env.TZ = 'UTC';
const path = require('path');
const fs = require('fs');
const XLSX = require(path.join(__dirname, '..', '..', 'tests', 'fixtures', 'spreadsheets', 'node_modules', 'xlsx'));

const folder = process.argv[2];
const rows = Number(process.argv[3] || 200000);
if (!folder) {
  console.error('uso: node make_data.js <cartella> [righe]');
  process.exit(2);
}
fs.mkdirSync(folder, { recursive: true });

const cities = ['Milano', 'Roma', 'Napoli', 'Torino', 'Palermo', 'Genova', 'Bologna', 'Firenze', 'Bari', 'Catania'];
// A small deterministic generator, so every run writes the same files.
let seed = 12345;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);

const header = ['id', 'cliente', 'città', 'prezzo', 'quantità', 'data', 'pagato', 'nota', 'sconto', 'saldo'];
const perSheet = Math.min(50000, rows);
const wb = XLSX.utils.book_new();
for (let start = 0, n = 1; start < rows; start += perSheet, ++n) {
  const data = [header];
  for (let i = start; i < Math.min(rows, start + perSheet); ++i) {
    data.push([
      i + 1,
      'Cliente ' + (i % 997),
      cities[i % cities.length],
      Math.round(random() * 100000) / 100,
      Math.floor(random() * 50),
      new Date(Date.UTC(2020, 0, 1) + (i % 1500) * 86400000 + (i % 2) * 43200000),
      i % 3 === 0,
      'Ordine numero ' + (i + 1) + (i % 7 === 0 ? ' urgente' : ''),
      random() / 3,
      -Math.floor(random() * 1000000),
    ]);
  }
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(data, { cellDates: true }), 'Dati ' + n);
}
for (const [type, ext] of [['biff8', 'xls'], ['xlsx', 'xlsx'], ['xlsb', 'xlsb'], ['ods', 'ods']]) {
  const file = path.join(folder, 'bench.' + ext);
  const began = Date.now();
  XLSX.writeFile(wb, file, { bookType: type, bookSST: true, compression: true });
  console.log(`${file}: ${fs.statSync(file).size} byte in ${(Date.now() - began) / 1000} s`);
}

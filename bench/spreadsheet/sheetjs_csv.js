// The SheetJS side of the benchmark: reads a workbook and turns every sheet into CSV
// (sheet_to_csv), printing only the number of characters so that the output costs nothing.
//   node sheetjs_csv.js <file>
const path = require('path');
const XLSX = require(path.join(__dirname, '..', '..', 'tests', 'fixtures', 'spreadsheets', 'node_modules', 'xlsx'));
const wb = XLSX.readFile(process.argv[2]);
let size = 0;
for (const name of wb.SheetNames) size += XLSX.utils.sheet_to_csv(wb.Sheets[name]).length;
console.log(size);

#!/usr/bin/env bash
# Prints the size of the page's static export as the program embeds it: every
# file Brotli-compressed on its own (quality 11), then the total.
# Usage: scripts/page-size.sh [export dir, default frontend/out]
set -euo pipefail
dir="${1:-$(dirname "$0")/../frontend/out}"
[[ -d $dir ]] || { echo "no export at $dir: run 'npm run build' in frontend/ first" >&2; exit 1; }
exec node - "$dir" <<'JS'
const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");

const root = path.resolve(process.argv[2]);
const files = [];
(function walk(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (entry.isFile()) files.push(full);
  }
})(root);
files.sort();

let raw = 0;
let stored = 0;
for (const file of files) {
  const data = fs.readFileSync(file);
  const packed = zlib.brotliCompressSync(data, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length,
    },
  });
  raw += data.length;
  stored += packed.length;
  console.log(`${String(packed.length).padStart(9)} ${String(data.length).padStart(9)}  /${path.relative(root, file)}`);
}
console.log(`${String(stored).padStart(9)} ${String(raw).padStart(9)}  total of ${files.length} files (Brotli, served)`);
console.log(`page export: ${(stored / 1024).toFixed(1)} KB Brotli-compressed file by file`);
JS

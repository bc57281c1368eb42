// Reads a zip archive with yauzl, a Node reader that takes the entry count from the end
// record (or the ZIP64 end record) rather than walking the directory, and prints the count it
// found, then one line per entry: name, bytes read, CRC-32 of those bytes, method, flags and
// external attributes (hex). Usage: NODE_PATH=/usr/share/nodejs node yauzl_oracle.js ARCHIVE
// (Debian's package puts yauzl and what it needs there). Exits 1 on any error.
"use strict";

const yauzl = require("yauzl");

const crcTable = new Uint32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  crcTable[n] = c >>> 0;
}

function fail(err) {
  console.log(`error: ${err}`);
  process.exit(1);
}

const hex = (v, width) => (v >>> 0).toString(16).padStart(width, "0");

yauzl.open(process.argv[2], { lazyEntries: true, autoClose: true }, (err, zip) => {
  if (err) fail(err);
  const lines = [`entries\t${zip.entryCount}`];
  zip.on("error", fail);
  zip.on("end", () => process.stdout.write(lines.join("\n") + "\n"));
  zip.on("entry", (entry) => {
    const describe = (count, crc) =>
      lines.push(`${entry.fileName}\t${count}\t${hex(crc, 8)}\t${entry.compressionMethod}\t` +
                 `${hex(entry.generalPurposeBitFlag, 4)}\t${hex(entry.externalFileAttributes, 8)}`);
    if (entry.fileName.endsWith("/")) {
      describe(0, 0);
      zip.readEntry();
      return;
    }
    zip.openReadStream(entry, (err2, stream) => {
      if (err2) fail(err2);
      let crc = 0xffffffff;
      let count = 0;
      stream.on("data", (chunk) => {
        count += chunk.length;
        for (const b of chunk) crc = crcTable[(crc ^ b) & 0xff] ^ (crc >>> 8);
      });
      stream.on("error", fail);
      stream.on("end", () => {
        describe(count, (crc ^ 0xffffffff) >>> 0);
        zip.readEntry();
      });
    });
  });
  zip.readEntry();
});

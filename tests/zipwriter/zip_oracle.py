#!/usr/bin/env python3
"""Reads a zip archive with Python's zipfile and prints one line per entry:
name, uncompressed size, CRC-32 of the extracted bytes (zlib), method, flags.
Usage: zip_oracle.py ARCHIVE [PASSWORD]. Exits 1 when any entry cannot be read."""
import sys
import zipfile
import zlib


def main():
    path = sys.argv[1]
    pwd = sys.argv[2].encode() if len(sys.argv) > 2 else None
    try:
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                # Read in pieces, so that entries of several GiB fit in memory; zipfile
                # checks the CRC at the end of each entry.
                size, crc = 0, 0
                if not info.is_dir():
                    with z.open(info, pwd=pwd) as f:
                        while piece := f.read(1 << 20):
                            size += len(piece)
                            crc = zlib.crc32(piece, crc)
                print(f"{info.filename}\t{size}\t{crc:08x}\t"
                      f"{info.compress_type}\t{info.flag_bits:04x}")
    except Exception as e:  # any failure to read counts
        print(f"error: {e!r}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

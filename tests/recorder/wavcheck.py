"""Prints "CHANNELS RATE BITS FRAMES ZERO" for a WAV file (ZERO: 1 if every
data byte is 0); exits 1 when the file is not a RIFF/WAVE with fmt and data."""
import struct
import sys


def main(path):
    try:
        with open(path, "rb") as f:
            b = f.read()
    except OSError as e:
        return e.strerror
    if b[:4] != b"RIFF" or b[8:12] != b"WAVE":
        return "not a RIFF/WAVE file"
    i, fmt, data = 12, None, None
    while i + 8 <= len(b):
        cid, size = b[i:i + 4], struct.unpack("<I", b[i + 4:i + 8])[0]
        body = b[i + 8:i + 8 + size]
        if cid == b"fmt " and len(body) >= 16:
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            data = body
        i += 8 + size + (size & 1)
    if fmt is None or data is None:
        return "no fmt or no data chunk"
    _, channels, rate, _, align, bits = fmt
    if align == 0:
        return "block align 0"
    print(channels, rate, bits, len(data) // align, 0 if any(data) else 1)
    return None


if __name__ == "__main__":
    err = main(sys.argv[1])
    if err:
        print("wavcheck: %s: %s" % (sys.argv[1], err), file=sys.stderr)
        sys.exit(1)

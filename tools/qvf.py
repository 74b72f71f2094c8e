#!/usr/bin/python3
"""Writer and reader of .qvf archives, independent of the client's C++ code.

Written from the format description: 46-byte header, zlib-compressed file
table of records, entries as zlib streams padded to 8 bytes, optionally
enciphered in header mode (flag 0x04) or mixed mode (flag 0x02) with a
one-round DES step under an all-zero key schedule.

Commands:
  qvf.py selftest                 check DES against the FIPS test vector and the
                                  shuffle and cipher round trips
  qvf.py make SPEC.json OUT.qvf   write an archive described by SPEC (see make())
  qvf.py makeall SPEC.json DIR    SPEC maps file names to specs; writes each in DIR
  qvf.py extract ARCHIVE OUTDIR   read every record; OUTDIR/manifest.txt gets one
                                  line "<name hex> <flags> <size> <file>" per
                                  record, the data goes to OUTDIR/<index>.bin
  qvf.py encipher MODE SZCOMP HEX print the enciphered bytes of HEX (MODE header
                                  or mixed) as hex
"""
import json
import os
import random
import struct
import sys
import zlib

# ---------------------------------------------------------------- DES tables
IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
      62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
      57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
      61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
FP = [40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
      38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
      36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
      34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25]
E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13,
     12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
     24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1]
P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
     2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25]
PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
       10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
       63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
       14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4]
PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
       23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
       41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
       44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
SBOX = [
    [14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13],
    [15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9],
    [10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12],
    [7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14],
    [2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3],
    [12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13],
    [4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12],
    [13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11],
]


def permute(value, table, in_bits):
    """Output bit i (1 = most significant) is input bit table[i]."""
    out = 0
    for src in table:
        out = (out << 1) | ((value >> (in_bits - src)) & 1)
    return out


def key_schedule(key):
    """The 16 48-bit round keys of a 64-bit key."""
    cd = permute(key, PC1, 64)
    c, d = cd >> 28, cd & 0xFFFFFFF
    keys = []
    for s in SHIFTS:
        c = ((c << s) | (c >> (28 - s))) & 0xFFFFFFF
        d = ((d << s) | (d >> (28 - s))) & 0xFFFFFFF
        keys.append(permute((c << 28) | d, PC2, 56))
    return keys


def feistel(r, k):
    x = permute(r, E, 32) ^ k
    s = 0
    for j in range(8):
        group = (x >> (42 - 6 * j)) & 0x3F
        row = ((group >> 4) & 2) | (group & 1)
        col = (group >> 1) & 0xF
        s = (s << 4) | SBOX[j][row * 16 + col]
    return permute(s, P, 32)


def des_block(block, keys, rounds, decipher):
    """DES on one 8-byte block with the given number of rounds."""
    v = permute(int.from_bytes(block, 'big'), IP, 64)
    left, right = v >> 32, v & 0xFFFFFFFF
    for r in range(rounds):
        k = keys[15 - r] if decipher else keys[r]
        left, right = right, left ^ feistel(right, k)
    return permute((right << 32) | left, FP, 64).to_bytes(8, 'big')


ZERO_KEYS = [0] * 16

# ------------------------------------------------------- archive enciphering
SWAP_PAIRS = [(0x00, 0x2B), (0x01, 0x68), (0x48, 0x77), (0x60, 0xFF),
              (0x6C, 0x80), (0xB9, 0xC0), (0xEB, 0xFE)]
SWAP = list(range(256))
for a, b in SWAP_PAIRS:
    SWAP[a], SWAP[b] = b, a

# Deciphering: out[i] = in[DECIPHER_FROM[i]]; enciphering likewise.
DECIPHER_FROM = [3, 4, 6, 0, 1, 2, 5, 7]
ENCIPHER_FROM = [3, 4, 5, 0, 1, 6, 2, 7]


def shuffle(block, decipher):
    order = DECIPHER_FROM if decipher else ENCIPHER_FROM
    out = bytearray(block[i] for i in order)
    out[7] = SWAP[block[7]]
    return bytes(out)


def des_step(block):
    return des_block(block, ZERO_KEYS, 1, True)


def mixed_cycle(digits):
    if digits < 3:
        return 1
    if digits <= 4:
        return digits + 1
    if digits <= 6:
        return digits + 9
    return digits + 15


def block_pattern(length, flags, sz_compressed):
    """Per whole block: 'D' DES step, 'S' shuffle, 'C' copy."""
    n = length // 8
    if flags & 0x02:
        cycle = mixed_cycle(len(str(sz_compressed)))
        out, copied = [], 0
        for i in range(n):
            if i < 20 or i % cycle == 0:
                out.append('D')
                continue
            out.append('S' if copied == 7 else 'C')
            copied = 0 if copied == 7 else copied
            copied += 1
        return ''.join(out)
    if flags & 0x04:
        return ''.join('D' if i < 20 else 'C' for i in range(n))
    return 'C' * n


def transform(data, flags, sz_compressed, decipher):
    pattern = block_pattern(len(data), flags, sz_compressed)
    out = bytearray(data)
    for i, kind in enumerate(pattern):
        block = data[8 * i:8 * i + 8]
        if kind == 'D':
            out[8 * i:8 * i + 8] = des_step(block)
        elif kind == 'S':
            out[8 * i:8 * i + 8] = shuffle(block, decipher)
    return bytes(out)


# ------------------------------------------------------------------- writing
MAGIC = b'Vidoza re Dudez\x00'
HEADER_SIZE = 46
MODE_FLAGS = {'plain': 0x01, 'header': 0x04, 'mixed': 0x02, 'both': 0x06}


def entry_bytes(spec):
    if 'hex' in spec:
        return bytes.fromhex(spec['hex'])
    if 'text' in spec:
        return spec['text'].encode('latin-1')
    if 'random' in spec:
        return random.Random(spec.get('seed', 1)).randbytes(spec['random'])
    if 'file' in spec:
        with open(spec['file'], 'rb') as f:
            return f.read()
    return b''


def entry_name(spec):
    if 'name_hex' in spec:
        return bytes.fromhex(spec['name_hex'])
    return spec.get('name', '').encode('latin-1')


def record(name, sz_c, sz_a, sz_u, flags, offset):
    return name + b'\x00' + struct.pack('<IIIBI', sz_c, sz_a, sz_u, flags, offset)


def make(spec):
    """Builds archive bytes from a dict (see build()); an entry's
    offset_from_end places its record's offset that many bytes after the end
    of the finished file (negative: before it)."""
    pending = [e for e in spec.get('entries', []) if 'offset_from_end' in e]
    if not pending:
        return build(spec)
    # The file's length depends on the offsets in its compressed table: settle
    # them by repeating until the length stops changing.
    length = 0
    for _ in range(20):
        for e in pending:
            e['offset'] = (length - HEADER_SIZE + e['offset_from_end']) & 0xFFFFFFFF
        out = build(spec)
        if len(out) == length:
            return out
        length = len(out)
    raise ValueError('offset_from_end does not settle')


def build(spec):
    """Builds archive bytes from a dict:

    entries: list of {name | name_hex, text | hex | file | random (size) + seed,
              mode: plain | header | mixed | both (default plain),
              flags (overrides mode's flags), level (zlib level, default 9),
              stored (stream size to claim; default the real one),
              aligned, uncompressed, offset: overrides of the record's numbers,
              offset_from_end: see make(),
              directory: true for a flags-0 record without data}
    seed, version, magic_hex, reserved_hex, count_delta: header fields
    table_size_delta: added to the uncompressed size in the table header
    table_compressed: overrides the compressed size in the table header
    table_compressed_delta: added to the compressed size in the table header
    table_uncompressed: overrides the uncompressed size in the table header
    sparse_size: when writing, the file is extended to this length with a
                 hole (no disk blocks), e.g. for 4 GiB archives
    table_raw_tail_hex: bytes appended to the record area
    table_repeat: the record area (tail included) is written this many times
                  over; the header's count says so too (streamed into the
                  compressor, so a table of hundreds of MB costs little)
    extra_names: {count, length}: count more records named
                 "data/extra/<8-digit index>_xxx..." (length bytes each), all
                 with the numbers of the first entry, so each reads its data
    table_garbage: true writes a table stream that does not inflate
    table_offset: overrides fileTableOffset
    table_at_end: points fileTableOffset this many bytes before the end
    truncate: cut the file to this length
    """
    data = bytearray()
    records = bytearray()
    count = 0
    for e in spec.get('entries', []):
        name = entry_name(e)
        if e.get('directory'):
            records += record(name, 0, 0, 0, 0, e.get('offset', len(data)))
            count += 1
            continue
        raw = entry_bytes(e)
        stream = zlib.compress(raw, e.get('level', 9))
        flags = e.get('flags', MODE_FLAGS[e.get('mode', 'plain')])
        aligned = (len(stream) + 7) & ~7
        stored = stream + b'\x00' * (aligned - len(stream))
        stored = transform(stored, flags, len(stream), decipher=False)
        offset = len(data)
        data += stored
        records += record(name, e.get('stored', len(stream)), e.get('aligned', aligned),
                          e.get('uncompressed', len(raw)), flags, e.get('offset', offset))
        count += 1
    extra = spec.get('extra_names')
    if extra:
        first = records[records.index(b'\x00') + 1:][:17]
        for i in range(extra['count']):
            name = b'data/extra/%08d_' % i
            records += name.ljust(extra['length'], b'x') + b'\x00' + first
        count += extra['count']
    records += bytes.fromhex(spec.get('table_raw_tail_hex', ''))
    repeat = spec.get('table_repeat', 1)
    count *= repeat
    compressor = zlib.compressobj(9)
    chunk = bytes(records) * max(1, (1 << 20) // max(1, len(records)))
    chunks, left = [], repeat if records else 0
    while left > 0:
        times = min(left, len(chunk) // max(1, len(records)))
        chunks.append(compressor.compress(chunk[:times * len(records)]))
        left -= times
    table = b''.join(chunks) + compressor.flush()
    records_size = len(records) * repeat
    if spec.get('table_garbage'):
        table = bytes((b ^ 0x5A) for b in table)
    ft_header = struct.pack('<II', spec.get('table_compressed', len(table) + spec.get('table_compressed_delta', 0)),
                            spec.get('table_uncompressed',
                                     (records_size + spec.get('table_size_delta', 0)) & 0xFFFFFFFF))
    seed = spec.get('seed', 0)
    header = bytes.fromhex(spec['magic_hex']) if 'magic_hex' in spec else MAGIC
    header += bytes.fromhex(spec.get('reserved_hex', '00' * 14))
    header += struct.pack('<IIII', spec.get('table_offset', len(data)), seed,
                          (count + seed + 7 + spec.get('count_delta', 0)) & 0xFFFFFFFF,
                          spec.get('version', 0x200))
    out = header + bytes(data) + ft_header + table
    if 'table_at_end' in spec:
        out = out[:30] + struct.pack('<I', len(out) - HEADER_SIZE - spec['table_at_end']) + out[34:]
    if 'truncate' in spec:
        out = out[:spec['truncate']]
    return out


# ------------------------------------------------------------------- reading
class FormatError(Exception):
    pass


def read_archive(blob):
    """Returns (header dict, list of record dicts with 'data' for file records)."""
    if len(blob) < HEADER_SIZE:
        raise FormatError('short header')
    if blob[:16] != MAGIC:
        raise FormatError('bad magic')
    ft_offset, seed, count_field, version = struct.unpack_from('<IIII', blob, 30)
    if version != 0x200:
        raise FormatError('version 0x%x' % version)
    pos = HEADER_SIZE + ft_offset
    if pos + 8 > len(blob):
        raise FormatError('table header outside the file')
    sz_c, sz_u = struct.unpack_from('<II', blob, pos)
    if pos + 8 + sz_c > len(blob):
        raise FormatError('table outside the file')
    area = zlib.decompress(blob[pos + 8:pos + 8 + sz_c])
    if len(area) != sz_u:
        raise FormatError('table size %d, header says %d' % (len(area), sz_u))
    records = []
    p = 0
    while p < len(area):
        end = area.find(b'\x00', p)
        if end < 0 or end + 18 > len(area):
            raise FormatError('truncated record')
        name = area[p:end]
        c, a, u, flags, off = struct.unpack_from('<IIIBI', area, end + 1)
        p = end + 18
        rec = {'name': name, 'szCompressed': c, 'szAligned': a, 'szUnCompressed': u,
               'flags': flags, 'offset': off}
        if flags:
            start = HEADER_SIZE + off
            if start + a > len(blob) or c > a:
                raise FormatError('entry %r outside the file' % name)
            stored = transform(blob[start:start + a], flags, c, decipher=True)
            d = zlib.decompressobj()
            raw = d.decompress(stored)
            if not d.eof or len(raw) != u:
                raise FormatError('entry %r does not inflate to %d bytes' % (name, u))
            rec['data'] = raw
        records.append(rec)
    header = {'seed': seed, 'count': (count_field - seed - 7) & 0xFFFFFFFF,
              'fileTableOffset': ft_offset, 'reserved': blob[16:30]}
    return header, records


# ------------------------------------------------------------------ selftest
def selftest():
    keys = key_schedule(0x133457799BBCDFF1)
    plain = bytes.fromhex('0123456789ABCDEF')
    cipher = des_block(plain, keys, 16, False)
    assert cipher.hex().upper() == '85E813540F0AB405', cipher.hex()
    assert des_block(cipher, keys, 16, True) == plain
    rnd = random.Random(7)
    for _ in range(200):
        block = bytes(rnd.getrandbits(8) for _ in range(8))
        assert des_step(des_step(block)) == block
        assert shuffle(shuffle(block, False), True) == block
    assert [mixed_cycle(d) for d in range(1, 11)] == [1, 1, 4, 5, 14, 15, 22, 23, 24, 25]
    pattern = block_pattern(320, 0x02, 1000)
    shuffled = [i for i, k in enumerate(pattern) if k == 'S']
    des = [i for i, k in enumerate(pattern) if k == 'D']
    assert shuffled == [29, 38], shuffled
    assert des == list(range(20)) + [20, 25, 30, 35], des
    blob = make({'entries': [{'name': 'Data\\A.txt', 'random': 3000, 'mode': m, 'level': 0}
                             for m in ('plain', 'header', 'mixed')]})
    _, recs = read_archive(blob)
    assert len({r['data'] for r in recs}) == 1
    print('selftest ok')


def extract(path, outdir):
    with open(path, 'rb') as f:
        header, records = read_archive(f.read())
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for i, rec in enumerate(records):
        file = '%d.bin' % i
        if 'data' in rec:
            with open(os.path.join(outdir, file), 'wb') as f:
                f.write(rec['data'])
        lines.append('%s %d %d %s\n' % (rec['name'].hex() or '-', rec['flags'],
                                        rec['szUnCompressed'], file))
    with open(os.path.join(outdir, 'manifest.txt'), 'w') as f:
        f.write('count %d seed %d\n' % (header['count'], header['seed']))
        f.writelines(lines)


def write_archive(path, spec):
    with open(path, 'wb') as f:
        f.write(make(spec))
        if 'sparse_size' in spec:
            f.truncate(spec['sparse_size'])


def main(argv):
    if len(argv) >= 1 and argv[0] == 'selftest':
        selftest()
    elif len(argv) == 3 and argv[0] == 'make':
        with open(argv[1]) as f:
            spec = json.load(f)
        write_archive(argv[2], spec)
    elif len(argv) == 3 and argv[0] == 'makeall':
        with open(argv[1]) as f:
            specs = json.load(f)
        for name, spec in specs.items():
            write_archive(os.path.join(argv[2], name), spec)
    elif len(argv) == 3 and argv[0] == 'extract':
        try:
            extract(argv[1], argv[2])
        except FormatError as e:
            print('qvf: %s' % e, file=sys.stderr)
            return 1
    elif len(argv) == 4 and argv[0] == 'encipher':
        flags = MODE_FLAGS[argv[1]]
        print(transform(bytes.fromhex(argv[3]), flags, int(argv[2]), decipher=False).hex())
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

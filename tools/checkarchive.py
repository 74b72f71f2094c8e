#!/usr/bin/python3
"""Tells whether the client can mount an archive: its header and whole file
table must read. scripts/run runs it on run/data.qvf before the client starts.

  checkarchive.py [--move-aside] ARCHIVE

Exit status 0: the archive reads. 1: it is broken (it does not mount); with
--move-aside it is renamed to ARCHIVE.broken, or ARCHIVE.broken.1, .2 ... when
that is taken (an earlier copy is never replaced). 2: it cannot be read (the
system refused to open or read it): it is kept as it is, readable or not.
A line on stdout says which, unless the archive reads.

The file table is inflated piece by piece and only counted, so memory stays
bounded whatever size the table declares; a table the client would refuse
for its declared sizes is broken here too.
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvf  # noqa: E402

READ_SIZE = 64 * 1024
INFLATE_PIECE = 1024 * 1024
# The client's own limits on a table: it refuses any other.
MAX_TABLE_SIZE = 256 * 1024 * 1024
MAX_INFLATE_RATIO = 1032


def compress_bound(size):
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 13


class Broken(Exception):
    pass


def read_exactly(f, size, what):
    data = f.read(size)
    if len(data) < size:
        raise Broken(what)
    return data


def check_table(f, compressed, declared):
    """Inflates the table's stream without keeping it: it must end within
    its compressed bytes and make exactly the declared size."""
    inflater = zlib.decompressobj()
    made = 0
    left = compressed
    while not inflater.eof:
        if left == 0:
            raise Broken('file table damaged')
        data = read_exactly(f, min(READ_SIZE, left), 'file table outside the file')
        left -= len(data)
        # Less than a whole piece out, with no input left over, means
        # nothing more is held back for this input.
        while True:
            try:
                out = inflater.decompress(data, INFLATE_PIECE)
            except zlib.error:
                raise Broken('file table damaged')
            made += len(out)
            if made > declared:
                raise Broken('file table larger than its header says (%d bytes)' % declared)
            data = inflater.unconsumed_tail
            if inflater.eof or (not data and len(out) < INFLATE_PIECE):
                break
    if made != declared:
        raise Broken('file table of %d bytes, its header says %d' % (made, declared))


def check(path):
    with open(path, 'rb') as f:
        head = f.read(qvf.HEADER_SIZE)
        if len(head) < qvf.HEADER_SIZE or head[:16] != qvf.MAGIC:
            raise Broken('no archive header')
        table_offset, _, _, version = struct.unpack_from('<IIII', head, 30)
        if version != 0x200:
            raise Broken('version 0x%x' % version)
        f.seek(qvf.HEADER_SIZE + table_offset)
        compressed, declared = struct.unpack('<II', read_exactly(f, 8, 'file table outside the file'))
        if declared > MAX_TABLE_SIZE:
            raise Broken('file table of %d bytes, the client reads at most %d' % (declared, MAX_TABLE_SIZE))
        if compressed > compress_bound(MAX_TABLE_SIZE) or declared > compressed * MAX_INFLATE_RATIO:
            raise Broken('file table sizes that do not match (%d bytes from %d)' % (declared, compressed))
        check_table(f, compressed, declared)


def broken_name(path):
    """The first of path.broken, path.broken.1, ... that names nothing."""
    n = 0
    while True:
        name = path + '.broken' + ('.%d' % n if n else '')
        if not os.path.lexists(name):
            return name
        n += 1


def move_aside(path):
    """Gives path a free .broken name; the link fails rather than replace
    a name taken meanwhile."""
    while True:
        name = broken_name(path)
        try:
            os.link(path, name, follow_symlinks=False)
        except FileExistsError:
            continue
        os.unlink(path)
        return name


def main(argv):
    move = '--move-aside' in argv
    args = [a for a in argv if a != '--move-aside']
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 64
    path = args[0]
    try:
        check(path)
        return 0
    except Broken as e:
        reason = str(e)
    except OSError as e:
        print('%s cannot be read (%s): kept as it is' % (path, e.strerror or e))
        return 2
    if not move:
        print('%s does not mount (%s)' % (path, reason))
        return 1
    try:
        name = move_aside(path)
    except OSError as e:
        print('%s does not mount (%s) and cannot be moved aside (%s): kept as it is' % (path, reason, e.strerror))
        return 1
    print('%s does not mount (%s): moved to %s' % (path, reason, name))
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

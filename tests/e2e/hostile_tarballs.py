"""Hostile tar archives for the archive reader, built byte for byte so that
they stay small and the same on every run.

As a module the builders return uncompressed tar bytes (`gz` compresses
them); as a command it writes the fuzz seed corpus:

    hostile_tarballs.py tests/fuzz/corpus/tarball
"""

import gzip
import io
import pathlib
import sys
import tarfile
import zlib

MTIME = 1_700_000_000
ONE_TIB = 1 << 40


def gz(tar_bytes):
    return gzip.compress(tar_bytes, compresslevel=9, mtime=0)


def _number(value, width):
    """A numeric header field: octal when it fits, else base-256."""
    digits = f"{value:o}"
    if len(digits) < width:
        return digits.rjust(width - 1, "0").encode() + b"\0"
    return b"\x80" + value.to_bytes(width - 1, "big")


def _with_checksum(header):
    header = bytearray(header)
    header[148:156] = b" " * 8
    header[148:156] = f"{sum(header):06o}".encode() + b"\0 "
    return bytes(header)


def _blocks(data):
    return data + b"\0" * (-len(data) % 512)


def gnu_sparse_entry(name, realsize, chunks):
    """An old-GNU sparse entry ('S'): `chunks` is its map, (offset, bytes)
    pairs in the given order (at most four), each filled with "x"."""
    assert len(chunks) <= 4
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = _number(0o644, 8)
    h[108:116] = _number(0, 8)
    h[116:124] = _number(0, 8)
    stored = sum(n for _, n in chunks)
    h[124:136] = _number(stored, 12)
    h[136:148] = _number(MTIME, 12)
    h[156:157] = b"S"
    h[257:265] = b"ustar  \0"
    for i, (offset, n) in enumerate(chunks):
        at = 386 + 24 * i
        h[at:at + 12] = _number(offset, 12)
        h[at + 12:at + 24] = _number(n, 12)
    h[482] = 0  # no extension blocks
    h[483:495] = _number(realsize, 12)
    return _with_checksum(h) + _blocks(b"x" * stored)


def plain_entries(entries):
    """Tar bytes (GNU format) of (name, kind, extra) triples: kind "dir"
    (extra: mode, mtime), "link" (extra: target) or "file" (extra: bytes)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, extra in entries:
            ti = tarfile.TarInfo(name)
            ti.mtime = MTIME
            ti.uname = ti.gname = "tolvane"
            if kind == "dir":
                ti.type = tarfile.DIRTYPE
                ti.mode, ti.mtime = extra
                tar.addfile(ti)
            elif kind == "link":
                ti.type = tarfile.SYMTYPE
                ti.mode = 0o777
                ti.linkname = extra
                tar.addfile(ti)
            else:
                ti.size = len(extra)
                tar.addfile(ti, io.BytesIO(extra))
    return raw.getvalue()


def end_of_archive():
    return b"\0" * 1024


def symlink_swap_folder_mode(outside_parent):
    """A folder entry reached through a link that a later entry points
    elsewhere: folder `c`, link `a` to `c`, folder `a/victim` (mode 0777,
    time 0), then link `a` to `outside_parent`, where a folder `victim`
    waits."""
    return plain_entries([
        ("c/", "dir", (0o755, MTIME)),
        ("a", "link", "c"),
        ("a/victim/", "dir", (0o777, 0)),
        ("a", "link", outside_parent),
    ])


def sparse_1tib(name="big"):
    """A file of 1 TiB of which one byte is stored, at its end."""
    return gnu_sparse_entry(name, ONE_TIB, [(ONE_TIB - 1, 1)]) + end_of_archive()


def sparse_empty_map_1tib(name="big"):
    """A sparse entry with no block at all that names a size of 1 TiB."""
    return gnu_sparse_entry(name, ONE_TIB, []) + end_of_archive()


def sparse_out_of_order():
    """A sparse entry whose map goes backwards: bytes at 512, then at 0."""
    return gnu_sparse_entry("index.json", 1024, [(512, 1), (0, 1)]) + end_of_archive()


def endless_zero_entry(name):
    """The pieces of a gzip stream without end: a tar entry `name` that
    declares 4 TiB, then zeros. One block of zeros is compressed once and
    sent over and over: a full flush ends it on a byte boundary and with
    nothing it refers back to."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    header = tarfile.TarInfo(name)
    header.size = 4 * ONE_TIB
    header.mtime = MTIME
    yield z.compress(header.tobuf(tarfile.GNU_FORMAT)) + z.flush(zlib.Z_FULL_FLUSH)
    block = z.compress(b"\0" * (1 << 20)) + z.flush(zlib.Z_FULL_FLUSH)
    while True:
        yield block


def corpus():
    """{file name: compressed bytes} of the fuzz seed corpus."""
    return {
        "symlink-swap-folder-mode-relative.tar.gz": gz(symlink_swap_folder_mode("../outside")),
        "symlink-swap-folder-mode-absolute.tar.gz": gz(symlink_swap_folder_mode("/nonexistent-tolvane-outside")),
        "sparse-1tib.tar.gz": gz(sparse_1tib()),
        "sparse-empty-map-1tib.tar.gz": gz(sparse_empty_map_1tib()),
        "retry-out-of-order-sparse.tar.gz": gz(sparse_out_of_order()),
    }


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in corpus().items():
        (out / name).write_bytes(data)

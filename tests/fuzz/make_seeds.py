#!/usr/bin/python3
"""Writes the generated seeds of the fuzz corpus (tests/fuzz/corpus/) and the
slow regression inputs (tests/fuzz/regressions/), which CI replays but a
fuzzing run does not start from.

Small valid inputs of each reader and the hostile inputs that once made one
hang, explode or crash. Inputs written by hand sit beside these in the same
folders; this script rewrites only the files it names.

    tests/fuzz/make_seeds.py            # all generated seeds
"""

import hashlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
REGRESSIONS = HERE / "regressions"
sys.path.insert(0, str(HERE.parent / "e2e"))

import package_fixtures  # noqa: E402

CKSUM = hashlib.sha256(b"tarball").hexdigest()


def write(target, name, data, root=CORPUS):
    folder = root / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def index_line(name, version):
    return '{"name":"%s","vers":"%s","cksum":"%s","yanked":false}\n' % (name, version, CKSUM)


def main():
    # A version file of 5,000 lines (650 KB), as an index can send: once
    # took seconds to read, as the reader was quadratic in its length.
    write("index_lines", "long-version-file",
          "".join(index_line("tolvane-foo", f"1.{i // 100}.{i % 100}") for i in range(5000)), REGRESSIONS)

    # Ten aliases per level, five levels over a 20,000-byte scalar: 2 GB once
    # expanded, which an install set must refuse long before.
    levels = ['x: &x "%s"' % ("A" * 20000)]
    previous = "x"
    for level in range(1, 6):
        name = f"l{level}"
        levels.append(f"{name}: &{name} [" + ", ".join([f"*{previous}"] * 10) + "]")
        previous = name
    levels.append("version: 1\ncommands:\n  foo: 1.0.0")
    write("install_set_yaml", "alias-bomb", "\n".join(levels) + "\n", REGRESSIONS)

    # Valid package tarballs (hostile tarballs are added by hand, beside them).
    payload = package_fixtures.PayloadFile
    seeds = {
        "seed-one-file.tar.gz": dict(files={"bin/tolvane-foo": payload(b"#!/bin/sh\necho hi\n", 0o755)}),
        "seed-nested.tar.gz": dict(files={"bin/tolvane-foo": payload(b"#!/bin/sh\n", 0o755),
                                          "share/doc/foo/readme.txt": payload(b"read me\n", 0o644),
                                          "lib/libfoo.so": payload(b"\x7fELF", 0o640)},
                                   classification="tol-internal", description="Foo"),
        "seed-tampered.tar.gz": dict(files={"bin/tolvane-foo": payload(b"x", 0o755)}, breakages={"tampered"}),
        "seed-files-malformed.tar.gz": dict(files={"bin/tolvane-foo": payload(b"x", 0o755)},
                                            breakages={"files_malformed"}),
    }
    for name, args in seeds.items():
        out = CORPUS / "tarball" / name
        out.parent.mkdir(parents=True, exist_ok=True)
        package_fixtures.build_package(out, "tolvane-foo", "1.2.0", **args)


if __name__ == "__main__":
    main()

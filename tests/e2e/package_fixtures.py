"""Builds package tarballs for the tests: valid ones and deliberately broken ones.

A package tarball is a gzip-compressed tar archive with one root folder
"{name}-{platform}-{version}" holding `manifest.json`, the file list `files`
(CSV, "Filepath,Checksum", SHA-256 in lowercase hex) and the payload under
`data/`.

As a module:

    from package_fixtures import build_package, PayloadFile
    build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0",
                  files={"bin/tolvane-foo": PayloadFile(b"#!/bin/sh\\necho hi\\n", 0o755)},
                  breakages={"tampered"})

As a command:

    package_fixtures.py -o foo.tar.gz --name tolvane-foo --version 1.0.0 \\
        --file bin/tolvane-foo=@./script:755 --file share/x.txt=hello --break tampered

`BREAKAGES` lists every breakage with what it does.
"""

import argparse
import dataclasses
import gzip
import hashlib
import io
import json
import os
import pathlib
import sys
import tarfile

CURRENT_PLATFORM = "x86_64-unknown-linux-gnu"


@dataclasses.dataclass
class PayloadFile:
    """One payload file: its bytes, or a file on disk to take them from
    (streamed, for big payloads), and its permission bits."""

    content: bytes = b""
    mode: int = 0o644
    source: "str | os.PathLike | None" = None

    def size(self):
        return os.path.getsize(self.source) if self.source is not None else len(self.content)

    def open(self):
        return open(self.source, "rb") if self.source is not None else io.BytesIO(self.content)

    def sha256(self):
        h = hashlib.sha256()
        with self.open() as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        return h.hexdigest()


BREAKAGES = {
    # The container.
    "not_gzip": "an uncompressed tar archive",
    "truncated": "the gzip stream cut off in the middle",
    "zero_bytes": "an empty file",
    "empty": "a valid gzip-compressed tar archive without entries",
    # The root folder.
    "two_roots": "a second top-level folder",
    "second_root_file": "a plain file beside the root folder",
    "root_is_file": "the only top-level entry is a plain file",
    "wrong_root_name": "the root folder's version differs from the manifest's",
    "root_name_case": "the root folder's name in capitals",
    # The manifest.
    "manifest_missing": "no manifest.json",
    "manifest_invalid": "manifest.json is not JSON",
    "version_not_semver": "the manifest's version (and the root name) is '1.0'",
    # The file list.
    "files_missing": "no `files` list",
    "files_malformed": "a row with three fields",
    "listed_file_missing": "the list names data/missing.txt, which is not in the archive",
    "tampered": "the first payload file changed after its checksum was taken",
    "outside_absolute": "the list names the absolute path `outside` (with its right checksum)",
    "outside_dotdot": "the list names ../../<basename of `outside`>: from the root folder, a file beside the "
    "temporary folder that the tarball is unpacked in",
    "upper_checksum": "checksums in upper-case hexadecimal digits",
    "manifest_not_listed": "the list does not name manifest.json",
    # Tar attacks.
    "entry_dotdot": "an extra entry ../<root>-escape.txt",
    "entry_absolute": "an extra entry at the absolute path `outside`",
    "symlink_escape": "data/escape, a symbolic link to the folder of `outside`, then a file data/escape/<basename>",
    "hardlink_outside": "data/hardlink, a hard link to `outside`",
    "device": "data/dev, a character device node",
    "fifo": "data/fifo, a FIFO",
    "setuid": "the first payload file with the set-user-ID, set-group-ID and sticky bits",
}


def root_folder_name(name, platform, version):
    return f"{name}-{platform}-{version}"


def manifest_bytes(name, version, platform, classification=None, description=None, build=None, extra=None):
    m = {"name": name, "version": version, "platform": platform}
    if build is not None:
        m["build"] = build
    m["package-format-version"] = "1"
    if description is not None:
        m["description"] = description
    if classification is not None:
        m["classification"] = classification
    if extra:
        m.update(extra)
    return (json.dumps(m, indent=2) + "\n").encode()


def csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def file_list_bytes(rows):
    if not rows:
        return b""
    out = "Filepath,Checksum\n" + "".join(f"{csv_field(p)},{csv_field(c)}\n" for p, c in rows)
    return out.encode()


def _info(path, kind=tarfile.REGTYPE, mode=0o644, size=0):
    ti = tarfile.TarInfo(path)
    ti.type = kind
    ti.mode = mode
    ti.size = size
    ti.mtime = 1_700_000_000
    ti.uname = ti.gname = "tolvane"
    return ti


def _add_bytes(tar, path, data, mode=0o644):
    tar.addfile(_info(path, mode=mode, size=len(data)), io.BytesIO(data))


def build_package(
    out,
    name,
    version,
    platform=CURRENT_PLATFORM,
    files=None,
    *,
    classification=None,
    description=None,
    build=None,
    breakages=(),
    outside=None,
    manifest_extra=None,
    compresslevel=6,
    root_files=None,
    folder_modes=None,
):
    """Writes a package tarball to `out` and returns its path.

    `files` maps paths below data/ to `PayloadFile`s (or plain bytes, mode
    0644); `root_files` does the same for listed files of the root folder
    outside data/ (a licence beside the manifest). `folder_modes` maps
    folders below data/ to the mode of their entry (0755 otherwise).
    `breakages` names entries of `BREAKAGES`; `outside` is the path that the
    attacks aim at."""
    out = pathlib.Path(out)
    breakages = set(breakages)
    unknown = breakages - BREAKAGES.keys()
    if unknown:
        raise ValueError(f"unknown breakages: {sorted(unknown)}")
    files = {p: (f if isinstance(f, PayloadFile) else PayloadFile(f)) for p, f in (files or {}).items()}
    root_files = {p: (f if isinstance(f, PayloadFile) else PayloadFile(f)) for p, f in (root_files or {}).items()}
    if ("tampered" in breakages or "setuid" in breakages) and not files:
        files = {"bin/" + name: PayloadFile(b"#!/bin/sh\necho payload\n", 0o755)}
    for b in ("outside_absolute", "outside_dotdot", "entry_absolute", "symlink_escape", "hardlink_outside"):
        if b in breakages and outside is None:
            raise ValueError(f"{b} needs `outside`")

    root_version = version
    if "version_not_semver" in breakages:
        version = root_version = "1.0"
    root = root_folder_name(name, platform, root_version)
    if "wrong_root_name" in breakages:
        root = root_folder_name(name, platform, version + ".1" if "." in version else version + "1")
    if "root_name_case" in breakages:
        root = root.upper()

    manifest = manifest_bytes(name, version, platform, classification, description, build, manifest_extra)
    if "manifest_invalid" in breakages:
        manifest = b"{ this is not json"

    rows = []
    if "manifest_not_listed" not in breakages and "manifest_missing" not in breakages:
        rows.append(("manifest.json", hashlib.sha256(manifest).hexdigest()))
    for rel, f in root_files.items():
        rows.append((rel, f.sha256()))
    for rel, f in files.items():
        rows.append(("data/" + rel, f.sha256()))
    if "listed_file_missing" in breakages:
        rows.append(("data/missing.txt", "0" * 64))
    if "outside_absolute" in breakages:
        rows.append((str(outside), hashlib.sha256(pathlib.Path(outside).read_bytes()).hexdigest()))
    if "outside_dotdot" in breakages:
        rows.append(("../../" + pathlib.Path(outside).name, hashlib.sha256(pathlib.Path(outside).read_bytes()).hexdigest()))
    if "upper_checksum" in breakages:
        rows = [(p, c.upper()) for p, c in rows]
    file_list = file_list_bytes(rows)
    if "files_malformed" in breakages:
        file_list += b"data/extra,abc,def\n"

    def write_tar(fileobj):
        with tarfile.open(fileobj=fileobj, mode="w", format=tarfile.GNU_FORMAT) as tar:
            if "empty" in breakages:
                return
            if "root_is_file" in breakages:
                _add_bytes(tar, root, manifest)
            else:
                _write_root(tar, root, manifest, file_list, files, breakages, outside, root_files,
                            folder_modes or {})
            if "two_roots" in breakages:
                tar.addfile(_info("other-root/", tarfile.DIRTYPE, 0o755))
                _add_bytes(tar, "other-root/x.txt", b"x")
            if "second_root_file" in breakages:
                _add_bytes(tar, "README", b"readme")
            if "entry_dotdot" in breakages:
                _add_bytes(tar, f"../{root}-escape.txt", b"escaped")
            if "entry_absolute" in breakages:
                _add_bytes(tar, str(outside), b"escaped")

    # Written as it is made: a payload may be larger than memory.
    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out, "wb") as f:
        if "not_gzip" in breakages:
            write_tar(f)
        elif "zero_bytes" not in breakages:
            with gzip.GzipFile(fileobj=f, mode="wb", compresslevel=compresslevel, mtime=0) as gz:
                write_tar(gz)
    if "truncated" in breakages:
        data = out.read_bytes()
        out.write_bytes(data[: len(data) // 2])
    return out


def _write_root(tar, root, manifest, file_list, files, breakages, outside, root_files, folder_modes):
    tar.addfile(_info(root + "/", tarfile.DIRTYPE, 0o755))
    if "manifest_missing" not in breakages:
        _add_bytes(tar, root + "/manifest.json", manifest)
    if "files_missing" not in breakages:
        _add_bytes(tar, root + "/files", file_list)
    for rel, f in root_files.items():
        with f.open() as src:
            tar.addfile(_info(f"{root}/{rel}", mode=f.mode, size=f.size()), src)
    tar.addfile(_info(root + "/data/", tarfile.DIRTYPE, folder_modes.get("", 0o755)))
    dirs = set()
    for i, (rel, f) in enumerate(files.items()):
        parts = rel.split("/")[:-1]
        for k in range(1, len(parts) + 1):
            d = "/".join(parts[:k])
            if d not in dirs:
                dirs.add(d)
                tar.addfile(_info(f"{root}/data/{d}/", tarfile.DIRTYPE, folder_modes.get(d, 0o755)))
        mode = f.mode
        if i == 0 and "setuid" in breakages:
            mode |= 0o7000
        if i == 0 and "tampered" in breakages:
            data = f.open().read() + b"tampered\n"
            _add_bytes(tar, f"{root}/data/{rel}", data, mode)
            continue
        with f.open() as src:
            tar.addfile(_info(f"{root}/data/{rel}", mode=mode, size=f.size()), src)
    if "symlink_escape" in breakages:
        link = _info(root + "/data/escape", tarfile.SYMTYPE, 0o777)
        link.linkname = str(pathlib.Path(outside).parent)
        tar.addfile(link)
        _add_bytes(tar, root + "/data/escape/" + pathlib.Path(outside).name, b"written through a link")
    if "hardlink_outside" in breakages:
        link = _info(root + "/data/hardlink", tarfile.LNKTYPE, 0o644)
        link.linkname = str(outside)
        tar.addfile(link)
    if "device" in breakages:
        dev = _info(root + "/data/dev", tarfile.CHRTYPE, 0o666)
        dev.devmajor, dev.devminor = 1, 3
        tar.addfile(dev)
    if "fifo" in breakages:
        tar.addfile(_info(root + "/data/fifo", tarfile.FIFOTYPE, 0o644))


def _parse_file_arg(text):
    """PATH=CONTENT or PATH=@SOURCE, optionally followed by :MODE (octal)."""
    rel, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected PATH=CONTENT or PATH=@FILE[:MODE]: {text}")
    mode = 0o644
    head, colon, tail = value.rpartition(":")
    if colon and tail and all(c in "01234567" for c in tail):
        value, mode = head, int(tail, 8)
    if value.startswith("@"):
        return rel, PayloadFile(mode=mode, source=value[1:])
    return rel, PayloadFile(value.encode(), mode)


def main(argv=None):
    p = argparse.ArgumentParser(description="Builds a package tarball, valid or deliberately broken.")
    p.add_argument("-o", "--output", required=True, help="the tarball to write")
    p.add_argument("--name", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--platform", default=CURRENT_PLATFORM)
    p.add_argument("--file", action="append", default=[], type=_parse_file_arg,
                   help="PATH=CONTENT or PATH=@SOURCE_FILE, optionally :MODE in octal; PATH is below data/")
    p.add_argument("--classification")
    p.add_argument("--description")
    p.add_argument("--build")
    p.add_argument("--break", dest="breakages", action="append", default=[], choices=sorted(BREAKAGES),
                   help="a breakage (repeatable)")
    p.add_argument("--outside", help="the path that the attack breakages aim at")
    p.add_argument("--compress-level", type=int, default=6)
    args = p.parse_args(argv)
    out = build_package(args.output, args.name, args.version, args.platform, dict(args.file),
                        classification=args.classification, description=args.description, build=args.build,
                        breakages=args.breakages, outside=args.outside, compresslevel=args.compress_level)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

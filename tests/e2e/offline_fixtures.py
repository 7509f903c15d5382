"""Writes package index trees and offline sources from package tarballs.

An index tree (the server's layout below the index root, and an offline
source's `package-index`): `config.json`, and per platform a folder with one
version file per package (one JSON object per line: name, vers, cksum,
yanked) and `index.json` (the latest version of every package).

An offline source: `package-index` (an index tree), `package-repository`
(the tarballs, named "{name}-{platform}-{version}.tar.gz") and an empty
`subcommand-resources`.

As a module:

    from offline_fixtures import IndexPackage, write_index_tree, write_offline_source
    write_offline_source(tmp_path / "src", [IndexPackage.from_tarball(path)])

As a command (the tarballs' manifests give name, version and platform):

    offline_fixtures.py OUTPUT_FOLDER TARBALL...
"""

import dataclasses
import hashlib
import json
import pathlib
import shutil
import sys
import tarfile

CONFIG = {"type": "artifactory", "versions": {"1": {"download_url": "https://packages.tolvane.invalid/{crate}-{version}.tar.gz"}}}


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


@dataclasses.dataclass
class IndexPackage:
    """One version line of a package: the package name, its platform and
    version, the tarball (copied into offline sources) and its checksum."""

    name: str
    version: str
    platform: str
    tarball: "pathlib.Path | None" = None
    checksum: "str | None" = None
    yanked: bool = False

    @property
    def name_and_platform(self):
        return f"{self.name}-{self.platform}"

    @property
    def file_name(self):
        return f"{self.name_and_platform}-{self.version}.tar.gz"

    def line(self):
        checksum = self.checksum or (sha256_file(self.tarball) if self.tarball else "0" * 64)
        return json.dumps({"name": self.name_and_platform, "vers": self.version, "cksum": checksum,
                           "yanked": self.yanked})

    @classmethod
    def from_tarball(cls, tarball, **kw):
        """The package a tarball holds, from its manifest."""
        with tarfile.open(tarball) as tar:
            for member in tar:
                if member.name.count("/") == 1 and member.name.endswith("/manifest.json"):
                    manifest = json.load(tar.extractfile(member))
                    break
            else:
                raise ValueError(f"{tarball}: no manifest.json")
        return cls(manifest["name"], manifest["version"], manifest["platform"], pathlib.Path(tarball), **kw)


def _key(version):
    """Orders release versions numerically; pre-releases below their release."""
    core, _, pre = version.partition("+")[0].partition("-")
    return tuple(int(x) for x in core.split(".")), pre == "", pre


def write_index_tree(root, packages, config=CONFIG, index_json=True):
    """Writes `config.json` (unless `config` is None), the version files and
    each platform's `index.json` (latest non-yanked release per package)."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    if config is not None:
        (root / "config.json").write_text(json.dumps(config) if not isinstance(config, str) else config)
    by_platform = {}
    for p in packages:
        by_platform.setdefault(p.platform, {}).setdefault(p.name, []).append(p)
    for platform, names in by_platform.items():
        folder = root / platform
        folder.mkdir(parents=True, exist_ok=True)
        latest = {}
        for name, versions in names.items():
            (folder / name).write_text("".join(v.line() + "\n" for v in versions))
            live = [v.version for v in versions if not v.yanked]
            if live:
                latest[name] = {"latest_version": max(live, key=_key)}
        if index_json:
            (folder / "index.json").write_text(json.dumps({"packages": latest}))
    return root


def write_offline_source(dest, packages, **kw):
    """An offline source folder holding the packages' index and tarballs."""
    dest = pathlib.Path(dest)
    write_index_tree(dest / "package-index", packages, **kw)
    repo = dest / "package-repository"
    repo.mkdir(parents=True, exist_ok=True)
    for p in packages:
        if p.tarball is not None:
            shutil.copyfile(p.tarball, repo / p.file_name)
    (dest / "subcommand-resources").mkdir(exist_ok=True)
    return dest


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) < 2:
        sys.exit("usage: offline_fixtures.py OUTPUT_FOLDER TARBALL...")
    out = write_offline_source(argv[0], [IndexPackage.from_tarball(t) for t in argv[1:]])
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

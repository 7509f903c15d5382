"""A package index laid out on disk, as an offline source holds it and as the
local HTTPS server serves it:

    <root>/package-index/config.json
    <root>/package-index/<platform>/index.json
    <root>/package-index/<platform>/<package>      one JSON object per version
    <root>/package-repository/<package>-<platform>-<version>.tar.gz
    <root>/subcommand-resources/

Tarballs come from the package fixture generator. A test adds versions
(`add`), may lie about a checksum or ship another package's tarball under a
name, and points the index at its download URL.
"""

import hashlib
import json
import pathlib
import shutil

from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package


def command_script(name, version, extra=""):
    """A command executable that tells who it is."""
    return PayloadFile(f"#!/bin/sh\necho '{name} {version}' \"$@\"\n{extra}".encode(), 0o755)


class PackageIndexTree:
    def __init__(self, root, download_url="{crate}-{version}.tar.gz"):
        self.root = pathlib.Path(root)
        self.index_dir = self.root / "package-index"
        self.repo_dir = self.root / "package-repository"
        self.platform_dir = self.index_dir / CURRENT_PLATFORM
        for d in (self.platform_dir, self.repo_dir, self.root / "subcommand-resources"):
            d.mkdir(parents=True, exist_ok=True)
        self.latest = {}
        self.set_download_url(download_url)
        self._write_summary()

    def set_download_url(self, template):
        config = {"type": "artifactory", "versions": {"1": {"download_url": template}}}
        (self.index_dir / "config.json").write_text(json.dumps(config))

    def tarball_path(self, package, version, platform=CURRENT_PLATFORM):
        return self.repo_dir / f"{package}-{platform}-{version}.tar.gz"

    def add(self, package, version, *, files=None, yanked=False, classification=None, description=None,
            manifest_name=None, manifest_platform=None, checksum=None, breakages=(), outside=None, built=None):
        """Adds a version line and its tarball. `manifest_name` and
        `manifest_platform` put another package's build under this name;
        `checksum` overrides the line's checksum; `breakages` and `outside`
        are those of `build_package`; `built` is a tarball made before,
        taken as it is."""
        tarball = self.tarball_path(package, version)
        if built is not None:
            shutil.copyfile(built, tarball)
        else:
            if files is None:
                command = package[len("tolvane-"):] if package.startswith("tolvane-") else None
                files = {f"bin/{package}": command_script(command or package, version)}
            build_package(tarball.with_suffix(".build"), manifest_name or package, version,
                          manifest_platform or CURRENT_PLATFORM, files, classification=classification,
                          description=description, breakages=breakages, outside=outside).replace(tarball)
        digest = checksum or hashlib.sha256(tarball.read_bytes()).hexdigest()
        line = {"name": f"{package}-{CURRENT_PLATFORM}", "vers": version, "cksum": digest, "yanked": yanked}
        with open(self.platform_dir / package, "a") as f:
            f.write(json.dumps(line) + "\n")
        if not yanked:
            self.latest[package] = version
        self._write_summary()
        return tarball

    def _write_summary(self):
        packages = {name: {"latest_version": v} for name, v in self.latest.items()}
        (self.platform_dir / "index.json").write_text(json.dumps({"packages": packages}))

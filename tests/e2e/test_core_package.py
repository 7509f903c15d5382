"""The core as a package: the licences and bill of materials the build
generates from what it links, the tree `cmake --install` lays out, and the
core package tarball of scripts/package-core.sh."""

import csv
import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import tarfile

import pytest

from conftest import BUILD, MODULE_DIR, ROOT, TOLVANE, module_libraries, run

SHARE = BUILD / "share" / "tolvane-core"
MODULES = [MODULE_DIR / name for name in sorted(module_libraries().values())]
NODE_DIR = ROOT / "tests" / "e2e" / "node"
CORE_FILES = (["bin/tolvane"] + [f"lib/tolvane/{m.name}" for m in MODULES] +
              ["share/tolvane-core/licenses.json", "share/tolvane-core/sbom.gzip"])


def sh(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=600, **kw).stdout


def sbom():
    return json.loads(gzip.decompress((SHARE / "sbom.gzip").read_bytes()))


def compact(value):
    """The one-line form `--x-sbom` prints."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def licenses():
    return json.loads((SHARE / "licenses.json").read_text())


def version_record(binary, env):
    r = run(["--json", "--skip-overhead", "--version"], env, binary=binary)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def needed_files(artefact):
    """The files of the shared libraries an ELF file needs, as the dynamic
    linker finds them."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", sh("readelf", "-d", str(artefact)))
    known = {}
    for line in sh("/sbin/ldconfig", "-p").splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*x86-64[^)]*)\) => (\S+)$", line)
        if m:
            known.setdefault(m.group(1), m.group(3))
    assert needed and all(n in known for n in needed), needed
    return {n: known[n] for n in needed}


def owning_package(path):
    for candidate in (path, os.path.realpath(path)):
        r = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(": /")[0].split(", ")[0]
    raise AssertionError(f"no package owns {path}")


def purl_prefix(package):
    name = package.split(":")[0]
    version = sh("dpkg-query", "-W", "-f", "${Version}", package)
    return f"pkg:deb/debian/{name}@{version.replace('+', '%2B')}?arch="


# --- What the build generates --------------------------------------------------


def test_sbom_validates_with_cyclonedx_schema():
    if not (NODE_DIR / "node_modules" / "@cyclonedx").is_dir():
        pytest.fail("CycloneDX's validator is missing: run scripts/setup.sh")
    r = subprocess.run(["node", str(NODE_DIR / "validate-sbom.js")], input=gzip.decompress((SHARE / "sbom.gzip").read_bytes()),
                       capture_output=True, timeout=120)
    assert (r.returncode, r.stdout) == (0, b"valid\n"), r.stderr.decode()


def test_the_validator_refuses_a_broken_document():
    broken = {"bomFormat": "CycloneDX", "specVersion": "1.5", "components": [{"type": "library"}]}
    r = subprocess.run(["node", str(NODE_DIR / "validate-sbom.js")], input=json.dumps(broken).encode(),
                       capture_output=True, timeout=120)
    assert r.returncode == 1
    assert b"must have required property 'name'" in r.stderr


def test_sbom_describes_the_core(env):
    core = version_record(TOLVANE, env)
    root = sbom()["metadata"]["component"]
    assert (root["type"], root["name"], root["version"]) == ("application", "tolvane", core["version"])
    properties = {p["name"]: p["value"] for p in root["properties"]}
    assert properties["tolvane:revision"] == core["commit_hash"]
    assert root["licenses"][0]["license"]["text"]["content"] == (ROOT / "LICENSE").read_text()


@pytest.mark.parametrize("artefact, into", [(TOLVANE, "bin/tolvane")] + [(m, f"lib/tolvane/{m.name}") for m in MODULES])
def test_sbom_lists_every_library_the_artefact_needs(artefact, into):
    components = sbom()["components"]
    for soname, path in needed_files(artefact).items():
        package = owning_package(path)
        matching = [c for c in components if c["purl"].startswith(purl_prefix(package))]
        assert len(matching) == 1, f"{soname} ({package}) is not in the bill of materials"
        component = matching[0]
        assert path in [o["location"] for o in component["evidence"]["occurrences"]]
        assert {"name": "tolvane:linked-into", "value": into} in component["properties"]
        assert component["licenses"], soname


def test_static_and_header_only_components_are_listed():
    linkage = {}
    for c in sbom()["components"]:
        for p in c["properties"]:
            if p["name"] == "tolvane:linkage":
                linkage.setdefault(p["value"], set()).add(c["name"])
    # The executable carries the C++ runtime inside; fmt and the JSON library
    # are compiled in from their headers.
    assert {"libstdc++-12-dev", "libgcc-12-dev"} <= linkage["static"]
    assert {"libfmt-dev", "nlohmann-json3-dev"} <= linkage["header-only"]
    # The kernel's headers are the system's interface, not a component.
    assert "linux-libc-dev" not in set().union(*linkage.values())


def test_every_component_has_its_licence_record():
    third_party = {entry["name"]: entry for entry in licenses()["third-party"]}
    for c in sbom()["components"]:
        source = next(p["value"] for p in c["properties"] if p["name"] == "tolvane:debian-source").split()[0]
        entry = third_party[source]
        assert c["version"] in entry["versions"]
        copyright_file = f"/usr/share/doc/{c['name']}/copyright"
        assert entry["text"] == open(copyright_file, encoding="utf-8", errors="replace").read()
        assert c["licenses"] == [{"expression": entry["identifier"]}]


def test_licences_file_shape():
    data = licenses()
    assert list(data) == ["base", "ostrel", "third-party"]
    assert data["base"]["text"] == (ROOT / "LICENSE").read_text()
    assert data["ostrel"] == []
    names = [entry["name"] for entry in data["third-party"]]
    assert names == sorted(names) and len(names) == len(set(names))
    identifiers = {entry["name"]: entry["identifier"] for entry in data["third-party"]}
    assert identifiers["gcc-12"] == "GPL-3.0-or-later WITH GCC-exception-3.1"
    assert identifiers["glibc"] == "LGPL-2.1-or-later"
    assert identifiers["zlib"] == "Zlib"


# --- A home laid out by `cmake --install` ---------------------------------------


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("installed")
    sh("cmake", "--install", str(BUILD), "--prefix", str(prefix))
    return prefix


@pytest.fixture
def installed_env(env, installed):
    return dict(env, TOLVANE_HOME=str(installed))


def test_install_lays_out_the_home_tree(installed):
    files = sorted(str(p.relative_to(installed)) for p in installed.rglob("*") if p.is_file())
    assert files == sorted(CORE_FILES)
    assert os.access(installed / "bin" / "tolvane", os.X_OK)


def test_installed_license_json_reads_back(installed, installed_env):
    r = run(["--license", "--json"], installed_env, binary=installed / "bin" / "tolvane")
    assert (r.returncode, r.stderr) == (0, b"")
    data = json.loads(r.stdout)["data"]
    expected = licenses()
    assert data["base"] == expected["base"]
    assert data["ostrel"] == []
    assert data["third-party"] == expected["third-party"]


def test_installed_license_text(installed, installed_env):
    r = run(["--license"], installed_env, binary=installed / "bin" / "tolvane")
    assert (r.returncode, r.stderr) == (0, b"")
    text = r.stdout.decode()
    assert text.startswith((ROOT / "LICENSE").read_text() + "\n\n" + "=" * 72)
    for entry in licenses()["third-party"]:
        title = f"{entry['name']} ({', '.join(entry['versions'])})"
        assert f"\n{title}\n{'=' * len(title.encode())}\n\n" in text


@pytest.mark.parametrize("flags", [[], ["--json"]])
def test_installed_sbom(installed, installed_env, flags):
    r = run(["--x-sbom", *flags], installed_env, binary=installed / "bin" / "tolvane")
    assert (r.returncode, r.stderr) == (0, b"")
    line = json.loads(r.stdout)["data"] if flags else r.stdout.decode()[:-1]
    assert line == compact(sbom())


def test_installed_core_finds_its_module(installed, installed_env):
    # `config` runs in the package module, loaded from ../lib/tolvane.
    r = run(["config", "modifier", "list"], installed_env, binary=installed / "bin" / "tolvane")
    assert (r.returncode, r.stderr) == (0, b"")


# --- The core package tarball ----------------------------------------------------


@pytest.fixture(scope="session")
def core_tarball(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    r = subprocess.run(["bash", str(ROOT / "scripts" / "package-core.sh"), str(BUILD), str(out)],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    path = r.stdout.splitlines()[-1]
    assert os.path.isfile(path)
    return path


def test_tarball_layout(core_tarball, env):
    core = version_record(TOLVANE, env)
    root_name = f"tolvane-{core['host']}-{core['version']}"
    assert os.path.basename(core_tarball) == root_name + ".tar.gz"
    with tarfile.open(core_tarball, "r:gz") as tar:
        members = {m.name: m for m in tar.getmembers()}
        assert {name.split("/")[0] for name in members} == {root_name}
        manifest = json.loads(tar.extractfile(f"{root_name}/manifest.json").read())
        rows = list(csv.reader(io.StringIO(tar.extractfile(f"{root_name}/files").read().decode())))
        assert rows[0] == ["Filepath", "Checksum"]
        listed = {path: checksum for path, checksum in rows[1:]}
        assert sorted(listed) == sorted(["manifest.json"] + [f"data/{f}" for f in CORE_FILES])
        for path, checksum in listed.items():
            assert re.fullmatch(r"[0-9a-f]{64}", checksum)
            assert hashlib.sha256(tar.extractfile(f"{root_name}/{path}").read()).hexdigest() == checksum, path
        assert members[f"{root_name}/data/bin/tolvane"].mode & 0o111
        share = {f: tar.extractfile(f"{root_name}/data/{f}").read() for f in CORE_FILES if f.startswith("share/")}
    assert manifest["name"] == "tolvane"
    assert (manifest["version"], manifest["platform"]) == (core["version"], core["host"])
    assert manifest["classification"] == core["classification"]
    assert manifest["build"] == core["commit_hash"]
    assert "package-format-version" in manifest
    assert share["share/tolvane-core/licenses.json"] == (SHARE / "licenses.json").read_bytes()
    assert share["share/tolvane-core/sbom.gzip"] == (SHARE / "sbom.gzip").read_bytes()


def test_tarball_core_runs_after_unpacking(core_tarball, tmp_path, env):
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    sh("tar", "-xzf", core_tarball, "-C", str(unpacked))
    data = next(unpacked.iterdir()) / "data"
    home_env = dict(env, TOLVANE_HOME=str(data))
    assert version_record(data / "bin" / "tolvane", home_env) == version_record(TOLVANE, env)
    assert run(["--license"], home_env, binary=data / "bin" / "tolvane").returncode == 0


def test_tarball_unpacks_and_verifies_with_our_own_unpacking(core_tarball, env, home):
    # `install --tarball` unpacks and verifies first; only then does it see
    # the core package and send it to self-upgrade.
    r = run(["install", "--tarball", core_tarball], env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"Error: Failed to install from tarball {core_tarball}\n\nCaused by:\n"
        "    Cannot use 'install' on a tarball for the 'core' package. Please use 'self-upgrade --from-tarball'.\n")
    assert not (home / "bin").exists()


def test_a_changed_file_in_the_tarball_fails_verification(core_tarball, env, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    sh("tar", "-xzf", core_tarball, "-C", str(work))
    root = next(work.iterdir())
    licenses_file = root / "data" / "share" / "tolvane-core" / "licenses.json"
    licenses_file.write_text(licenses_file.read_text().replace("glibc", "glibd"))
    tampered = tmp_path / os.path.basename(core_tarball)
    sh("tar", "-czf", str(tampered), "-C", str(work), root.name)
    r = run(["install", "--tarball", str(tampered)], env)
    assert r.returncode == 1
    assert "Files in package file list failed checksum check: " in r.stderr.decode()
    assert "share/tolvane-core/licenses.json" in r.stderr.decode()


def test_self_upgrade_from_tarball_installs_the_core(core_tarball, tmp_path, env):
    fresh = tmp_path / "fresh-home"
    fresh.mkdir()
    home_env = dict(env, TOLVANE_HOME=str(fresh))
    r = run(["self-upgrade", "--from-tarball", core_tarball], home_env)
    assert r.returncode == 0, r.stderr.decode()
    installed_core = fresh / "bin" / "tolvane"
    for f in CORE_FILES:
        assert (fresh / f).is_file(), f
    core = version_record(TOLVANE, env)
    assert (fresh / "installed" / f"tolvane-{core['host']}" / "files").is_file()
    assert version_record(installed_core, home_env) == core
    license_run = run(["--license", "--json"], home_env, binary=installed_core)
    assert json.loads(license_run.stdout)["data"]["third-party"] == licenses()["third-party"]
    sbom_run = run(["--x-sbom"], home_env, binary=installed_core)
    assert sbom_run.stdout.decode()[:-1] == compact(sbom())


# --- The generator on a build of its own ----------------------------------------------

TINY_VERSION = {"name": "tiny", "version": "1.0.0", "commit_hash": "0" * 40, "commit_date": "2026-01-01",
                "build_timestamp": "2026-01-01T00:00:00.000000000Z", "host": "x86_64-unknown-linux-gnu",
                "classification": "tol-external"}


def tiny_build(folder, module_source, *module_libs):
    """A small executable (answering --version like the core) and a module,
    linked with link maps, and the compile database of the module's object."""
    (folder / "main.c").write_text(
        '#include <stdio.h>\nint main(void) { puts("%s"); return 0; }\n'
        % json.dumps(TINY_VERSION).replace('"', '\\"'))
    (folder / "module.cpp").write_text(module_source)
    compile_main = ["cc", "-o", "main.o", "-c", str(folder / "main.c")]
    compile_module = ["c++", "-std=c++20", "-fPIC", "-o", "module.o", "-c", str(folder / "module.cpp")]
    for command in (compile_main, compile_module):
        sh(*command, cwd=folder)
    (folder / "compile_commands.json").write_text(json.dumps(
        [{"directory": str(folder), "command": " ".join(c), "file": c[-1]} for c in (compile_main, compile_module)]))
    sh("cc", "-o", "tiny", "main.o", "-Wl,-Map=tiny.map", cwd=folder)
    sh("c++", "-shared", "-o", "libmodule.so", "module.o", "-Wl,-Map=module.map", *module_libs, cwd=folder)


def generate(folder):
    out = folder / "out"
    r = subprocess.run(
        ["/usr/bin/python3", str(ROOT / "cmake" / "bill_of_materials.py"),
         "--executable", str(folder / "tiny"), "--executable-map", str(folder / "tiny.map"),
         "--module", str(folder / "libmodule.so"), "--module-map", str(folder / "module.map"),
         "--compile-commands", str(folder / "compile_commands.json"), "--build-dir", str(folder),
         "--source-dir", str(folder), "--license-file", str(ROOT / "LICENSE"),
         "--header-cache", str(folder / "headers.json"), "--out-dir", str(out)],
        capture_output=True, text=True, timeout=600)
    return r, out


def test_a_newly_linked_library_appears_by_itself(tmp_path):
    tiny_build(tmp_path, "#include <curl/curl.h>\n#include <nlohmann/json.hpp>\n"
                         "const char* v() { return curl_version(); }\n"
                         "int n() { return nlohmann::json::parse(\"[1]\")[0].get<int>(); }\n", "-lcurl")
    r, out = generate(tmp_path)
    assert r.returncode == 0, r.stderr
    bom = json.loads(gzip.decompress((out / "sbom.gzip").read_bytes()))
    assert bom["metadata"]["component"]["name"] == "tiny"
    linkage = {c["name"]: {p["value"] for p in c["properties"] if p["name"] == "tolvane:linkage"}
               for c in bom["components"]}
    curl = owning_package(needed_files(tmp_path / "libmodule.so")["libcurl.so.4"]).split(":")[0]
    assert linkage[curl] == {"shared"}
    # curl's headers belong to the library linked; the JSON library's are
    # all there is of it.
    assert linkage["nlohmann-json3-dev"] == {"header-only"}
    assert "libcurl4-openssl-dev" not in linkage
    third_party = {e["name"]: e for e in json.loads((out / "licenses.json").read_text())["third-party"]}
    assert third_party["curl"]["identifier"] == "curl"
    assert third_party["nlohmann-json3"]["identifier"] == "MIT"


def test_a_library_of_no_debian_package_fails_the_build(tmp_path, tmp_path_factory):
    private = tmp_path_factory.mktemp("private")
    (private / "p.c").write_text("int p(void) { return 1; }\n")
    sh("cc", "-c", "-fPIC", "-o", str(private / "p.o"), str(private / "p.c"))
    sh("ar", "rcs", str(private / "libprivate.a"), str(private / "p.o"))
    tiny_build(tmp_path, 'extern "C" int p();\nint q() { return p(); }\n', str(private / "libprivate.a"))
    # Left out, its licence would be missing without a word: the build fails.
    r, out = generate(tmp_path)
    assert r.returncode == 1
    assert r.stderr == f"bill of materials: {private / 'libprivate.a'}, linked into " \
                       "lib/tolvane/libmodule.so, belongs to no Debian package\n"
    assert not (out / "sbom.gzip").exists()


def load_generator():
    import importlib.util
    spec = importlib.util.spec_from_file_location("bill_of_materials", ROOT / "cmake" / "bill_of_materials.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("debian, spdx", [
    ("Expat", "MIT"),
    ("BSD-3-google", "BSD-3-Clause"),
    ("Expat with embedded exception", "MIT"),
    ("GPL-3+ with GCC-3.1 exception", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("LGPL-2.1+", "LGPL-2.1-or-later"),
    ("GPL-2", "GPL-2.0-only"),
    ("GPL-2+ or AFL-2.1, and Expat and Tcl-BSDish",
     "(GPL-2.0-or-later OR AFL-2.1) AND MIT AND LicenseRef-debian-Tcl-BSDish"),
    ("LGPL-2.1+ and GPL-2+ or MIT", "LGPL-2.1-or-later AND GPL-2.0-or-later OR MIT"),
    ("MIT, or BSD-2-clause, and Zlib", "(MIT OR BSD-2-Clause) AND Zlib"),
    ("MIT or ISC, and Zlib or curl", "(MIT OR ISC) AND (Zlib OR curl)"),
    ("Custom+", "LicenseRef-debian-Custom-or-later"),
])
def test_debian_licence_names_become_spdx_expressions(debian, spdx):
    assert load_generator().spdx_expression(debian) == spdx

#!/usr/bin/env python3
"""Writes the core's licences file and software bill of materials from what
the build really linked.

Components are Debian packages, found from the built artefacts themselves:
- shared libraries: the NEEDED entries of the executable and the module
  libraries (readelf -d), resolved to files with the dynamic linker's cache;
- static archives and start-up objects: the members the linker took, read
  from the link map of each artefact (archives of this build excluded);
- header-only code: the headers that the linked objects of this build
  included, found by re-running their compile commands with -M. Such a
  package counts only when no library of its Debian source package is linked
  (then the headers are that library's interface) and when it is not the
  operating system's own interface (the kernel's user-space headers).

Each file is mapped to its package with dpkg -S; versions, architectures and
source packages come from dpkg-query, licence texts from the packages'
copyright files. Nothing names a component, so a library linked later appears
by itself.

Outputs, in --out-dir: licenses.json and sbom.gzip (CycloneDX 1.5 JSON, gzip).
Files are replaced only when their content changes.
"""

import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import urllib.parse
import uuid

# Debian source packages whose headers only declare the operating system's
# interface: no code of theirs is compiled in (the kernel's headers carry the
# system-call note for that reason).
INTERFACE_ONLY_SOURCES = {"linux"}

# Debian's short licence names (copyright format 1.0, compared without
# regard to case) and their SPDX identifiers. A name not listed becomes
# LicenseRef-debian-<name>: still a valid SPDX expression, pointing to the
# licence text that licenses.json carries.
DEBIAN_TO_SPDX = {
    "expat": "MIT",
    "mit": "MIT",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsd-3-google": "BSD-3-Clause",
    "bsd-4-clause": "BSD-4-Clause",
    "apache-2.0": "Apache-2.0",
    "zlib": "Zlib",
    "curl": "curl",
    "x11": "X11",
    "isc": "ISC",
    "mpl-2.0": "MPL-2.0",
    "afl-2.1": "AFL-2.1",
    "psf-2": "PSF-2.0",
    "unicode": "Unicode-DFS-2016",
    "icu": "ICU",
    "bsl-1.0": "BSL-1.0",
    "boost-1.0": "BSL-1.0",
    "mpl-1.1": "MPL-1.1",
    "openssl": "OpenSSL",
    "cc0-1.0": "CC0-1.0",
    "unicode-dfs-2016": "Unicode-DFS-2016",
    "unicode-3.0": "Unicode-3.0",
    "python-2.0": "Python-2.0",
    "artistic-2.0": "Artistic-2.0",
}
for _v in ("2", "2.1", "3"):
    DEBIAN_TO_SPDX[f"lgpl-{_v}"] = f"LGPL-{_v}-only" if _v != "2" else "LGPL-2.0-only"
    DEBIAN_TO_SPDX[f"lgpl-{_v}+"] = f"LGPL-{_v}-or-later" if _v != "2" else "LGPL-2.0-or-later"
for _v in ("1", "2", "3"):
    DEBIAN_TO_SPDX[f"gpl-{_v}"] = f"GPL-{_v}.0-only"
    DEBIAN_TO_SPDX[f"gpl-{_v}+"] = f"GPL-{_v}.0-or-later"

# Licence exceptions named after "with" in Debian's short names.
EXCEPTIONS = {
    "gcc-3.1": "GCC-exception-3.1",
    "gcc": "GCC-exception-3.1",
    "openssl": "openvpn-openssl-exception",
    "font": "Font-exception-2.0",
}


class Failure(Exception):
    pass


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


# --- What the artefacts need ---------------------------------------------------

def needed_libraries(artefact):
    """The NEEDED sonames of an ELF file, in order."""
    r = run(["readelf", "-d", str(artefact)])
    if r.returncode != 0:
        raise Failure(f"readelf -d {artefact} failed: {r.stderr.strip()}")
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout)


def linker_cache():
    """soname -> path, for the 64-bit libraries the dynamic linker knows."""
    for ldconfig in ("/sbin/ldconfig", "/usr/sbin/ldconfig", "ldconfig"):
        try:
            r = run([ldconfig, "-p"])
        except FileNotFoundError:
            continue
        cache = {}
        for line in r.stdout.splitlines():
            m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)$", line)
            # The build is for this machine: 64-bit entries only.
            if m and re.search(r"x86-64|AArch64|64bit", m.group(2)):
                cache.setdefault(m.group(1), m.group(3))
        return cache
    raise Failure("ldconfig not found")


def map_inputs(map_file, build_dir):
    """The files a link took from outside this build, from its link map:
    archives the linker took members from, and objects it loaded."""
    archives, objects, own_members = set(), set(), set()
    text = pathlib.Path(map_file).read_text(errors="replace")
    for m in re.finditer(r"(?m)(?:^|\s)(\S+\.a)\(([^)\s]+)\)", text):
        archive = m.group(1)
        if is_inside(archive, build_dir, build_dir):
            own_members.add((resolve(archive, build_dir), m.group(2)))
        else:
            archives.add(os.path.normpath(archive))
    for m in re.finditer(r"(?m)^LOAD (\S+\.o)$", text):
        obj = m.group(1)
        if is_inside(obj, build_dir, build_dir):
            own_members.add((None, resolve(obj, build_dir)))
        else:
            objects.add(os.path.normpath(obj))
    return archives | objects, own_members


def resolve(path, build_dir):
    return os.path.normpath(os.path.join(build_dir, path))


def is_inside(path, folder, build_dir):
    """Whether a path (a relative one taken from the build folder, where the
    linker runs) lies inside a folder."""
    return os.path.normpath(os.path.join(build_dir, path)).startswith(os.path.normpath(folder) + os.sep)


# --- Headers of the linked objects ------------------------------------------------

def compile_commands_by_output(compile_commands):
    result = {}
    for entry in json.loads(pathlib.Path(compile_commands).read_text()):
        args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        if "-o" not in args:
            continue
        out = args[args.index("-o") + 1]
        result[os.path.normpath(os.path.join(entry["directory"], out))] = (entry["directory"], args)
    return result


def linked_objects(own_members, commands):
    """The compile entries of this build's objects that the links took:
    objects given directly, and archive members (an archive built by CMake
    holds the objects of its target folder, named by their file names).
    An object without its compile entry is an error: its headers would go
    unseen."""
    found = {}
    for archive, member in sorted(own_members, key=lambda m: (m[0] or "", m[1])):
        if archive is None:
            matches = [member] if member in commands else []
        else:
            target = os.path.basename(archive)[3:-2]  # lib<target>.a
            prefix = os.path.join(os.path.dirname(archive), "CMakeFiles", target + ".dir") + os.sep
            matches = [out for out in commands if out.startswith(prefix) and os.path.basename(out) == member]
        if not matches:
            where = f"{archive}({member})" if archive else member
            raise Failure(f"{where} was linked, but the compile database does not say how it was compiled")
        for out in matches:
            found[out] = commands[out]
    return found


def headers_of(directory, args):
    cmd = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        cmd.append(a)
    r = subprocess.run(cmd + ["-M"], cwd=directory, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure(f"listing the headers of {args[-1]} failed:\n{r.stderr}")
    words = r.stdout.replace("\\\n", " ").split()
    return sorted({os.path.normpath(os.path.join(directory, w)) for w in words[2:] if not w.endswith(":")})


def included_headers(objects, cache_file):
    """Headers per linked object, re-listed only for objects rebuilt since."""
    try:
        cache = json.loads(pathlib.Path(cache_file).read_text())
    except (OSError, ValueError):
        cache = {}
    result = {}
    todo = {}
    for out, (directory, args) in objects.items():
        try:
            stamp = os.stat(out).st_mtime_ns
        except OSError:
            stamp = 0
        key = hashlib.sha256(json.dumps([directory, args, stamp]).encode()).hexdigest()
        if cache.get(out, {}).get("key") == key:
            result[out] = cache[out]["headers"]
        else:
            todo[out] = (key, directory, args)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        futures = {out: pool.submit(headers_of, d, a) for out, (_, d, a) in todo.items()}
        for out, future in futures.items():
            result[out] = future.result()
            cache[out] = {"key": todo[out][0], "headers": result[out]}
    cache = {k: v for k, v in cache.items() if k in objects}
    write_if_changed(cache_file, json.dumps(cache, indent=1, sort_keys=True).encode())
    return result


# --- Debian packages ---------------------------------------------------------------

def path_variants(path):
    """The spellings under which dpkg may know a file (merged /usr, links)."""
    out = []
    for p in (path, os.path.realpath(path)):
        out.append(p)
        if p.startswith("/usr/"):
            out.append(p[4:])
        else:
            out.append("/usr" + p)
    return list(dict.fromkeys(out))


def owners(paths):
    """path -> owning package, for every path dpkg knows (dpkg -S)."""
    wanted = {}
    for p in paths:
        for v in path_variants(p):
            wanted.setdefault(v, set()).add(p)
    result = {}
    names = sorted(wanted)
    for i in range(0, len(names), 500):
        r = run(["dpkg", "-S", *names[i:i + 500]])
        for line in r.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            if ": /" not in line:
                continue
            packages, path = line.split(": /", 1)
            package = packages.split(", ")[0]
            for original in wanted.get("/" + path, ()):
                result.setdefault(original, package)
    return result


def package_info(package):
    fmt = "${Package}\\t${Version}\\t${Architecture}\\t${source:Package}\\t${source:Version}\\n"
    r = run(["dpkg-query", "-W", "-f", fmt, package])
    if r.returncode != 0 or not r.stdout.strip():
        raise Failure(f"dpkg-query knows no package {package}: {r.stderr.strip()}")
    name, version, arch, source, source_version = r.stdout.splitlines()[0].split("\t")
    return {"name": name, "version": version, "arch": arch, "source": source, "source_version": source_version}


def copyright_text(package):
    path = pathlib.Path("/usr/share/doc") / package.split(":")[0] / "copyright"
    try:
        return path.read_text(encoding="utf-8", errors="replace")
    except OSError as e:
        raise Failure(f"the copyright file of {package} cannot be read: {e}")


# --- Licence identifiers ---------------------------------------------------------

def spdx_name(debian_name):
    name = debian_name.strip()
    key = name.lower()
    if key in DEBIAN_TO_SPDX:
        return DEBIAN_TO_SPDX[key]
    return "LicenseRef-debian-" + re.sub(r"[^A-Za-z0-9.-]", "-", name.replace("+", "-or-later"))


def spdx_term(term):
    """One licence with an optional exception: 'GPL-3+ with GCC-3.1 exception'."""
    m = re.fullmatch(r"(.+?)\s+with\s+(.+?)\s+exception", term.strip(), re.IGNORECASE)
    if not m:
        return spdx_name(term)
    exception = EXCEPTIONS.get(m.group(2).lower())
    base = spdx_name(m.group(1))
    return f"{base} WITH {exception}" if exception else base


def spdx_expression(debian):
    """A Debian licence expression as an SPDX one. In both, 'and' binds
    tighter than 'or'; in Debian's, a comma ends a group that the next word
    ('and' or 'or') joins to the rest, from left to right."""
    groups = re.split(r",\s*(?=(?:and|or)\s)", debian.strip())
    out, out_has_or = None, False
    for group in groups:
        conj = "OR"
        if out is not None:
            conj, group = group.split(None, 1)
            conj = conj.upper()
        alternatives = [" AND ".join(spdx_term(t) for t in re.split(r"\s+and\s+", alt))
                        for alt in re.split(r"\s+or\s+", group)]
        expr, has_or = " OR ".join(alternatives), len(alternatives) > 1
        if out is None:
            out, out_has_or = expr, has_or
        elif conj == "AND":
            left = f"({out})" if out_has_or else out
            right = f"({expr})" if has_or else expr
            out, out_has_or = f"{left} AND {right}", False
        else:
            out, out_has_or = f"{out} OR {expr}", True
    return out


def dep5_license(text):
    """The licence of a machine-readable copyright file: that of its header,
    else that of its 'Files: *' paragraph."""
    if not re.match(r"Format:", text):
        return None
    paragraphs = re.split(r"\n\s*\n", text)
    fields = []
    for para in paragraphs:
        f = dict(re.findall(r"(?m)^([A-Za-z-]+):[ \t]*(.*)$", para))
        fields.append(f)
    if fields and fields[0].get("License"):
        return fields[0]["License"].strip()
    for f in fields:
        if f.get("Files", "").strip() == "*" and f.get("License"):
            return f["License"].strip()
    return None


def free_text_license(text):
    """The licence of a free-form copyright file, for the forms the GNU
    toolchain's runtime libraries use."""
    flat = " ".join(text.split())
    if "GCC RUNTIME LIBRARY EXCEPTION" in flat.upper() and re.search(r"version 3", flat):
        return "GPL-3.0-or-later WITH GCC-exception-3.1"
    if re.search(r"GNU Lesser General Public License.{0,200}version 2\.1.{0,80}any later version", flat):
        return "LGPL-2.1-or-later"
    return None


def license_identifier(text):
    debian = dep5_license(text)
    if debian:
        return spdx_expression(debian)
    return free_text_license(text)


# --- Output -----------------------------------------------------------------------

def write_if_changed(path, data):
    path = pathlib.Path(path)
    try:
        if path.read_bytes() == data:
            return
    except OSError:
        pass
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def purl(pkg):
    version = urllib.parse.quote(pkg["version"], safe="").replace("%3A", ":")
    return f"pkg:deb/debian/{pkg['name'].split(':')[0]}@{version}?arch={pkg['arch']}"


def version_info(executable):
    with tempfile.TemporaryDirectory() as home:
        # Nothing of the caller's environment (a log level, say) may add to
        # the one record.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TOLVANE_HOME": home}
        r = run([str(executable), "--json", "--skip-overhead", "--version"], env=env)
    try:
        if r.returncode == 0:
            return json.loads(r.stdout)
    except ValueError:
        pass
    raise Failure(f"{executable} --version failed: {r.stderr.strip()}")


def collect(args):
    build_dir = os.path.realpath(args.build_dir)
    source_dir = os.path.realpath(args.source_dir)
    components = {}  # package -> {"occurrences": {...}, "linkage": set(), "into": set()}

    def add(package, linkage, into, location):
        c = components.setdefault(package, {"occurrences": set(), "linkage": set(), "into": set()})
        c["linkage"].add(linkage)
        c["into"].add(into)
        c["occurrences"].add(location)

    cache = linker_cache()
    commands = compile_commands_by_output(args.compile_commands)
    own_objects = {}
    if len(args.module) != len(args.module_map):
        raise Failure("every --module needs its --module-map")
    artefacts = [(args.executable, args.executable_map, "bin/tolvane")]
    identity = ""
    if args.build_identity_file:
        with open(args.build_identity_file, encoding="utf-8") as f:
            identity = "-" + f.read().strip()
    # A module library is linked as libtolvane-<part>.so and installed under
    # its name with the build identity.
    artefacts += [(module, map_file, "lib/tolvane/" + os.path.basename(module)[:-len(".so")] + identity + ".so")
                  for module, map_file in zip(args.module, args.module_map)]
    for artefact, map_file, into in artefacts:
        shared = {}
        for soname in needed_libraries(artefact):
            path = cache.get(soname)
            if path is None:
                raise Failure(f"{artefact} needs {soname}, which the dynamic linker does not know")
            shared[path] = soname
        static, members = map_inputs(map_file, build_dir)
        found = owners(list(shared) + sorted(static))
        for path in list(shared) + sorted(static):
            if path not in found:
                raise Failure(f"{path}, linked into {into}, belongs to no Debian package")
        for path, soname in shared.items():
            add(found[path], "shared", into, path)
        for path in sorted(static):
            add(found[path], "static", into, path)
        for out, entry in linked_objects(members, commands).items():
            own_objects.setdefault(out, (entry, set()))[1].add(into)

    headers = included_headers({out: entry for out, (entry, _) in own_objects.items()}, args.header_cache)
    foreign = {}
    for out, paths in headers.items():
        for h in paths:
            if is_inside(h, source_dir, build_dir) or is_inside(h, build_dir, build_dir):
                continue
            foreign.setdefault(h, set()).update(own_objects[out][1])
    found = owners(sorted(foreign))
    missing = sorted(h for h in foreign if h not in found)
    if missing:
        raise Failure("headers of no Debian package were included: " + ", ".join(missing[:10]))

    info = {p: package_info(p) for p in set(components) | set(found.values())}
    linked_sources = {info[p]["source"] for p in components}
    for h, intos in sorted(foreign.items()):
        p = found[h]
        if info[p]["source"] in linked_sources or info[p]["source"] in INTERFACE_ONLY_SOURCES:
            continue
        for into in intos:
            add(p, "header-only", into, h)
    return components, info


def build_licenses(components, info, base_text, version):
    groups = {}
    for package in components:
        text = copyright_text(package)
        key = (info[package]["source"], text)
        groups.setdefault(key, set()).add(info[package]["version"])
    third_party = []
    for (source, text), versions in sorted(groups.items()):
        third_party.append({
            "name": source,
            "text": text,
            "identifier": license_identifier(text),
            "versions": sorted(versions),
        })
    return {
        "base": {"name": "tolvane", "text": base_text, "identifier": None, "versions": [version]},
        "ostrel": [],
        "third-party": third_party,
    }


def build_sbom(components, info, core, base_text):
    root_ref = f"{core['name']}@{core['version']}"
    entries = []
    for package in sorted(components, key=lambda p: info[p]["name"]):
        pkg = info[package]
        ident = license_identifier(copyright_text(package))
        licenses = ([{"expression": ident}] if ident else
                    [{"license": {"name": f"See /usr/share/doc/{pkg['name']}/copyright"}}])
        c = components[package]
        entries.append({
            "type": "library",
            "bom-ref": purl(pkg),
            "name": pkg["name"].split(":")[0],
            "version": pkg["version"],
            "licenses": licenses,
            "purl": purl(pkg),
            "properties": ([{"name": "tolvane:linkage", "value": v} for v in sorted(c["linkage"])] +
                           [{"name": "tolvane:linked-into", "value": v} for v in sorted(c["into"])] +
                           [{"name": "tolvane:debian-source", "value": f"{pkg['source']} {pkg['source_version']}"}]),
            "evidence": {"occurrences": [{"location": loc} for loc in sorted(c["occurrences"])]},
        })
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": core["build_timestamp"],
            "component": {
                "type": "application",
                "bom-ref": root_ref,
                "name": core["name"],
                "version": core["version"],
                "licenses": [{"license": {"name": "tolvane licence (all rights reserved)",
                                          "text": {"content": base_text, "contentType": "text/plain"}}}],
                "properties": [
                    {"name": "tolvane:revision", "value": core["commit_hash"]},
                    {"name": "tolvane:revision-date", "value": core["commit_date"]},
                    {"name": "tolvane:platform", "value": core["host"]},
                    {"name": "tolvane:classification", "value": core["classification"]},
                ],
            },
        },
        "components": entries,
        "dependencies": [{"ref": root_ref, "dependsOn": [e["bom-ref"] for e in entries]}] +
                        [{"ref": e["bom-ref"]} for e in entries],
    }
    # The same build gives the same document, serial number included.
    digest = hashlib.sha256(json.dumps(bom, sort_keys=True).encode()).hexdigest()
    bom["serialNumber"] = f"urn:uuid:{uuid.UUID(digest[:32], version=5)}"
    return bom


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--executable", required=True)
    p.add_argument("--executable-map", required=True)
    p.add_argument("--module", required=True, action="append", help="a module library (repeated)")
    p.add_argument("--module-map", required=True, action="append", help="its link map, in the same order")
    p.add_argument("--build-identity-file", help="the build identity, which the installed module names carry")
    p.add_argument("--compile-commands", required=True)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--license-file", required=True)
    p.add_argument("--header-cache", required=True)
    p.add_argument("--out-dir", required=True)
    args = p.parse_args()
    try:
        core = version_info(args.executable)
        base_text = pathlib.Path(args.license_file).read_text(encoding="utf-8")
        components, info = collect(args)
        licenses = build_licenses(components, info, base_text, core["version"])
        bom = build_sbom(components, info, core, base_text)
    except Failure as e:
        print(f"bill of materials: {e}", file=sys.stderr)
        return 1
    out = pathlib.Path(args.out_dir)
    write_if_changed(out / "licenses.json", (json.dumps(licenses, indent=2, ensure_ascii=False) + "\n").encode())
    sbom_bytes = gzip.compress((json.dumps(bom, indent=2) + "\n").encode(), mtime=0)
    write_if_changed(out / "sbom.gzip", sbom_bytes)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""`tolvane install --tarball`: installed bytes, broken tarballs and tar
attacks, replacing a running command, and kills at any moment."""

import csv
import fcntl
import hashlib
import io
import json
import os
import pathlib
import pty
import re
import shutil
import struct
import subprocess
import termios

import pytest

from conftest import TOLVANE, drain_pty, run
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
from rename_points import kill_at_every_rename, resume, start_paused_at, wait_until_waiting_for_lock

PACKAGE_DIR = f"tolvane-foo-{CURRENT_PLATFORM}"
SCRIPT_V1 = b'#!/bin/sh\necho "foo v1 $*"\n'
SCRIPT_V2 = b'#!/bin/sh\necho "foo v2 $*"\n'


def sha(data):
    return hashlib.sha256(data).hexdigest()


def foo_package(tmp_path, version="1.0.0", script=SCRIPT_V1, name=None, **kw):
    files = kw.pop("files", None) or {"bin/tolvane-foo": PayloadFile(script, 0o755)}
    return build_package(tmp_path / (name or f"tolvane-foo-{version}.tar.gz"), "tolvane-foo", version, files=files, **kw)


def tree(root):
    """Every path below root (relative), with a marker for its kind."""
    if not root.exists():
        return set()
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = pathlib.Path(dirpath) / n
            out.add(str(p.relative_to(root)) + ("/" if p.is_dir() and not p.is_symlink() else ""))
    return out


def test_install_writes_the_exact_list_and_manifest_and_the_command_runs(home, tmpdir_env, tmp_path):
    tarball = foo_package(tmp_path, description="Foo tool", classification="tol-external",
                          files={"bin/tolvane-foo": PayloadFile(SCRIPT_V1, 0o755),
                                 "share/tolvane-foo/a,b.txt": PayloadFile(b"doc", 0o640)})
    r = run(["install", "--tarball", str(tarball)], tmpdir_env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    installed = home / "installed" / PACKAGE_DIR
    manifest = (b'{\n  "name": "tolvane-foo",\n  "version": "1.0.0",\n  "platform": "x86_64-unknown-linux-gnu",\n'
                b'  "package-format-version": "1",\n  "description": "Foo tool",\n'
                b'  "classification": "tol-external"\n}\n')
    assert (installed / "manifest.json").read_bytes() == manifest
    assert (installed / "files").read_bytes() == (
        f"Filepath,Checksum\nmanifest.json,{sha(manifest)}\n../../bin/tolvane-foo,{sha(SCRIPT_V1)}\n"
        f'"../../share/tolvane-foo/a,b.txt",{sha(b"doc")}\n'
    ).encode()
    assert (home / "bin" / "tolvane-foo").stat().st_mode & 0o7777 == 0o755
    assert (home / "share" / "tolvane-foo" / "a,b.txt").stat().st_mode & 0o7777 == 0o640
    assert tree(pathlib.Path(tmpdir_env["TMPDIR"])) == set()

    r = run(["foo", "a", "b"], tmpdir_env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"foo v1 a b\n"


def test_json_progress_of_two_tarballs(home, tmpdir_env, tmp_path):
    first = foo_package(tmp_path)
    second = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "0.1.0",
                           files={"bin/tolvane-bar": PayloadFile(b"#!/bin/sh\n", 0o755)})
    r = run(["--json", "install", "--tarball", str(first), "--tarball", str(second)], tmpdir_env)
    assert r.returncode == 0, r.stderr
    messages = [json.loads(line) for line in r.stdout.splitlines()]
    kinds = [(m["type"], m["data"].get("progress")) for m in messages]
    assert kinds == [
        ("task_begin", None),
        ("task_progress", {"progressPercentage": 0, "description": first.name}),
        ("task_progress", {"progressPercentage": 50, "description": "bar.tar.gz"}),
        ("task_progress", {"progressPercentage": 100}),
        ("task_end", None),
    ]
    assert messages[0]["data"]["task"]["name"] == "install_tarballs"
    assert messages[0]["data"]["task"]["description"] == "Install tarballs"
    assert messages[-1]["data"]["result"] == "success"
    assert messages[-1]["data"]["message"] is None
    assert (home / "bin" / "tolvane-bar").exists() and (home / "bin" / "tolvane-foo").exists()


def run_on_pty(args, env):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 200, 0, 0))
    p = subprocess.Popen([str(TOLVANE), *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    term = drain_pty(master)
    out = p.stdout.read()
    p.stdout.close()
    p.wait(timeout=60)
    return term, out, p.returncode


def test_text_mode_lines_of_a_new_and_a_replaced_package(home, tmpdir_env, tmp_path):
    env = dict(tmpdir_env, TERM="xterm")
    v1 = foo_package(tmp_path)
    v2 = foo_package(tmp_path, "2.0.0+build.7", SCRIPT_V2)
    term, _, rc = run_on_pty(["install", "--tarball", str(v1)], env)
    assert rc == 0
    text = term.decode()
    assert f"Unpacking {v1}" in text and "Installing tolvane-foo-1.0.0" in text
    assert "Uninstalling" not in text
    term, _, rc = run_on_pty(["install", "--tarball", str(v2)], env)
    assert rc == 0
    text = term.decode()
    lines = [line for line in re.split(r"[\r\n]+", re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)) if line.strip()]
    verbs = [line for line in lines if line.split(" ")[0] in ("Unpacking", "Uninstalling", "Installing")]
    assert verbs == [f"Unpacking {v2}", "Uninstalling tolvane-foo-1.0.0", "Installing tolvane-foo-2.0.0+build.7"]


def test_the_same_tarball_twice_replaces_itself_with_green_verbs(home, tmpdir_env, tmp_path):
    env = dict(tmpdir_env, TERM="xterm", CLICOLOR_FORCE="1")
    v1 = foo_package(tmp_path)
    term, _, rc = run_on_pty(["install", "--tarball", str(v1), "--tarball", str(v1)], env)
    assert rc == 0
    text = term.decode()
    assert text.count("\x1b[32mInstalling\x1b[0m tolvane-foo-1.0.0") == 2
    assert text.count("\x1b[32mUninstalling\x1b[0m tolvane-foo-1.0.0") == 1
    assert (home / "bin" / "tolvane-foo").read_bytes() == SCRIPT_V1
    assert sorted(os.listdir(home / "installed" / PACKAGE_DIR)) == ["files", "manifest.json"]
    assert os.listdir(home / "bin") == ["tolvane-foo"]


OUTSIDE_NAME = "outside.txt"


def broken_cases():
    """(breakage, the cause lines under "Failed to install from tarball").
    The package's files are named from its root folder on, as the tarball
    names them: the folder it was unpacked in is gone."""
    root = r"tolvane-foo-x86_64-unknown-linux-gnu-1\.0\.0"
    return [
        ("not_gzip", ["0: Could not unpack package tarball", "1: invalid gzip header"]),
        ("zero_bytes", ["0: Could not unpack package tarball", "1: invalid gzip header"]),
        ("truncated", ["0: Could not unpack package tarball", "1: .+"]),
        ("empty", ["Package tarball is invalid: Has multiple root folders"]),
        ("two_roots", ["Package tarball is invalid: Has multiple root folders"]),
        ("second_root_file", ["Package tarball is invalid: Has multiple root folders"]),
        ("root_is_file", ["0: Package tarball is invalid: Could not read package manifest",
                          "1: Failed to open manifest file", r"2: Not a directory \(os error 20\)"]),
        ("wrong_root_name", ["Package tarball is invalid: Root folder name is incorrect"]),
        ("root_name_case", ["Package tarball is invalid: Root folder name is incorrect"]),
        ("manifest_missing", ["0: Package tarball is invalid: Could not read package manifest",
                              "1: Failed to open manifest file", r"2: No such file or directory \(os error 2\)"]),
        ("manifest_invalid", ["0: Package tarball is invalid: Could not read package manifest",
                              "1: Serialization error during manifest parsing",
                              "2: key must be a string at line 1 column 3"]),
        ("version_not_semver", ["0: Package tarball is invalid: Version in manifest is not a semantic version",
                                "1: .+"]),
        ("files_missing", ["0: I/O error during file list reading/writing",
                           r"1: No such file or directory \(os error 2\)"]),
        ("files_malformed", ["0: Error during serialization/deserialization of file list",
                             r"1: CSV error: record 3 \(line: 4, byte: \d+\): found record with 3 fields, "
                             r"but the previous record has 2 fields"]),
        ("listed_file_missing", [f"Expected files are missing: {root}/data/missing.txt"]),
        ("tampered", [f"Files in package file list failed checksum check: {root}/data/bin/tolvane-foo"]),
        ("upper_checksum", [f"Files in package file list failed checksum check: {root}/manifest.json, "
                            f"{root}/data/bin/tolvane-foo"]),
        ("outside_absolute", [r"Package tarball is invalid: File list names a file outside the package: "
                              r"/.*/" + OUTSIDE_NAME]),
        ("outside_dotdot", [r"Package tarball is invalid: File list names a file outside the package: "
                            r"/.*/home/tmp/" + OUTSIDE_NAME]),
        ("manifest_not_listed", ["Package manifest not present in package file list"]),
        ("symlink_escape", ["0: Could not unpack package tarball",
                            f"1: trying to unpack outside of destination path: {root}/data/escape/{OUTSIDE_NAME}"]),
        ("hardlink_outside", ["0: Could not unpack package tarball",
                              f"1: failed to unpack `{root}/data/hardlink`",
                              r"2: No such file or directory \(os error 2\)"]),
        ("entry_absolute", ["Package tarball is invalid: Has multiple root folders"]),
    ]


@pytest.mark.parametrize("breakage,causes", broken_cases(), ids=[c[0] for c in broken_cases()])
def test_broken_tarball_is_refused_and_changes_nothing(home, tmpdir_env, tmp_path, breakage, causes):
    # An installed version that must survive untouched.
    assert run(["install", "--tarball", str(foo_package(tmp_path, name="installed.tar.gz"))], tmpdir_env).returncode == 0
    before = {p: (home / p).read_bytes() for p in tree(home) if not p.endswith("/") and not p.startswith("logs")}

    tmpdir = pathlib.Path(tmpdir_env["TMPDIR"])
    # The attacks aim at a file beside the temporary folders (in the home's
    # tmp) or elsewhere.
    outside = (home / "tmp" if breakage == "outside_dotdot" else tmp_path) / OUTSIDE_NAME
    outside.write_bytes(b"outside\n")
    tarball = foo_package(tmp_path, breakages={breakage}, outside=outside, name="broken.tar.gz")
    r = run(["install", "--tarball", str(tarball)], tmpdir_env)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert re.fullmatch(_pattern(tarball, causes), err), err

    after = {p: (home / p).read_bytes() for p in tree(home)
             if not p.endswith("/") and not p.startswith("logs") and p != f"tmp/{OUTSIDE_NAME}"}
    assert after == before
    assert not any(".tolvane-staged-" in p for p in tree(home))
    assert tree(home / "tmp") == ({OUTSIDE_NAME} if breakage == "outside_dotdot" else set())
    assert tree(tmpdir) == set()
    assert outside.read_bytes() == b"outside\n"
    assert set(os.listdir(tmp_path)) <= {"home", "tmpdir", "installed.tar.gz", "broken.tar.gz", OUTSIDE_NAME}


def _pattern(tarball, causes):
    head = re.escape(f"Error: Failed to install from tarball {tarball}\n\nCaused by:\n")
    return head + "".join(f"    {c}\n" for c in causes)


@pytest.mark.parametrize("breakage", ["listed_file_missing", "tampered", "outside_absolute"])
def test_a_home_whose_tmp_is_reached_through_a_link_tells_the_same_faults(home, tmpdir_env, tmp_path, breakage):
    # A missing listed file was once told as one outside the package there.
    if (home / "tmp").exists():
        (home / "tmp").rmdir()
    real = tmp_path / "real-tmp"
    real.mkdir()
    (home / "tmp").symlink_to(real)
    outside = tmp_path / OUTSIDE_NAME
    outside.write_bytes(b"outside\n")
    tarball = foo_package(tmp_path, breakages={breakage}, outside=outside, name="broken.tar.gz")
    r = run(["install", "--tarball", str(tarball)], tmpdir_env)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert re.fullmatch(_pattern(tarball, dict(broken_cases())[breakage]), err), err
    assert os.listdir(real) == []


@pytest.mark.parametrize("breakage", ["entry_dotdot", "device", "fifo", "setuid"])
def test_hostile_entries_are_dropped_and_the_rest_installs(home, tmpdir_env, tmp_path, breakage):
    tarball = foo_package(tmp_path, breakages={breakage})
    r = run(["install", "--tarball", str(tarball)], tmpdir_env)
    assert r.returncode == 0, r.stderr
    exe = home / "bin" / "tolvane-foo"
    assert exe.stat().st_mode & 0o7777 == 0o755
    assert not (home / "dev").exists() and not (home / "fifo").exists()
    assert not list(tmp_path.glob("*escape*")) and not list(pathlib.Path(tmpdir_env["TMPDIR"]).iterdir())


def test_core_and_foreign_platform_tarballs_are_refused(home, tmpdir_env, tmp_path):
    core = build_package(tmp_path / "core.tar.gz", "tolvane", "9.0.0",
                         files={"bin/tolvane": PayloadFile(b"core", 0o755)})
    r = run(["install", "--tarball", str(core)], tmpdir_env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"Error: Failed to install from tarball {core}\n\nCaused by:\n"
        "    Cannot use 'install' on a tarball for the 'core' package. Please use 'self-upgrade --from-tarball'.\n")

    musl = foo_package(tmp_path, platform="x86_64-unknown-linux-musl")
    r = run(["install", "--tarball", str(musl)], tmpdir_env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"Error: Failed to install from tarball {musl}\n\nCaused by:\n"
        "    The build platform of the package (x86_64-unknown-linux-musl) does not match your platform "
        "(x86_64-unknown-linux-gnu)\n")
    assert not (home / "bin").exists() and not (home / "installed").exists()

    r = run(["install", "core", "--tarball", str(foo_package(tmp_path))], tmpdir_env)
    assert r.returncode == 1
    assert r.stderr == b"Error: Cannot use 'install' on 'core' package. Please use 'self-upgrade'.\n"
    assert not (home / "bin").exists()


def test_missing_tarball_and_later_failures_keep_earlier_tarballs(home, tmpdir_env, tmp_path):
    good = foo_package(tmp_path)
    missing = tmp_path / "missing.tar.gz"
    r = run(["install", "--tarball", str(good), "--tarball", str(missing)], tmpdir_env)
    assert r.returncode == 1
    assert r.stderr.decode() == (f"Error: Failed to install from tarball {missing}\n\nCaused by:\n"
                                 "    0: Could not open package tarball\n"
                                 "    1: No such file or directory (os error 2)\n")
    assert (home / "bin" / "tolvane-foo").read_bytes() == SCRIPT_V1


def test_overwriting_a_foreign_file_is_logged_once_and_a_reinstall_not_at_all(home, tmpdir_env, tmp_path):
    (home / "bin").mkdir()
    (home / "bin" / "tolvane-foo").write_bytes(b"foreign")
    tarball = foo_package(tmp_path)
    args = ["--json", "--log-output", "stdout", "--log-level", "warn", "install", "--tarball", str(tarball)]

    def warnings():
        r = run(args, tmpdir_env)
        assert r.returncode == 0, r.stderr
        return [m["data"]["message"] for m in map(json.loads, r.stdout.splitlines()) if m["type"] == "log"]

    assert warnings() == [f"File {home}/bin/tolvane-foo already exists, overwriting"]
    assert warnings() == []
    assert (home / "bin" / "tolvane-foo").read_bytes() == SCRIPT_V1


def test_a_listed_file_beside_the_manifest_is_gone_with_its_unpack_and_no_warning_tells_of_it(home, env, tmp_path):
    licence = {"LICENSE": PayloadFile(b"licence\n")}
    v1 = foo_package(tmp_path, root_files=licence)
    v2 = foo_package(tmp_path, "2.0.0", SCRIPT_V2, root_files=licence)
    package = home / "installed" / PACKAGE_DIR

    def listed_licence():
        """The list's line of LICENSE: where the unpack had it, in the
        home's tmp, which it left with."""
        lines = (package / "files").read_text().splitlines()
        [path] = [line.split(",")[0] for line in lines if line.split(",")[0].endswith("/LICENSE")]
        assert re.fullmatch(r"\.\./\.\./tmp/\.tmp-\d+-\w{6}/tolvane-foo-[^/]+/LICENSE", path), lines
        assert not (package / path).exists()
        return os.path.normpath(package / path)

    assert run(["install", "--tarball", str(v1)], env).returncode == 0
    licences = [listed_licence()]
    # The upgrade's pass over what only v1 listed, then the uninstall:
    # nothing on the terminal, a debug line in the log each.
    r = run(["--log-level", "debug", "install", "--tarball", str(v2)], env)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    licences.append(listed_licence())
    r = run(["--log-level", "debug", "uninstall", "foo"], env)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    log = (home / "logs" / "tolvane.log").read_text()
    told = re.findall(r" DEBUG - \[tolvane_package::installed_package\] Attempted to remove (\S+), not found, "
                      r"continuing$", log, re.M)
    assert told == licences, log
    assert " WARN " not in log, log
    assert not package.exists() and not (home / "bin" / "tolvane-foo").exists()


def test_locked_home_does_not_stop_tarballs(home, tmpdir_env, tmp_path):
    (home / "locked").write_text("")
    assert run(["install", "--tarball", str(foo_package(tmp_path))], tmpdir_env).returncode == 0


# --- Replacing a package that is running ------------------------------------


def elf_payload(marker):
    """A real executable (so a write into it while it runs would fail with
    "Text file busy"), made different per version by trailing bytes."""
    return pathlib.Path(shutil.which("sleep")).read_bytes() + marker


def test_replacing_a_running_command_and_a_tampered_replacement(home, tmpdir_env, tmp_path):
    v1, v2 = elf_payload(b"v1"), elf_payload(b"v2")
    pkg = lambda version, data, **kw: foo_package(tmp_path, version, files={"bin/tolvane-foo": PayloadFile(data, 0o755)},
                                                  name=f"{version}.tar.gz", **kw)
    assert run(["install", "--tarball", str(pkg("1.0.0", v1))], tmpdir_env).returncode == 0
    exe = home / "bin" / "tolvane-foo"
    running = subprocess.Popen([str(exe), "30"])
    # Popen returns once the program runs: its executable is the installed file.
    running_exe = pathlib.Path(f"/proc/{running.pid}/exe")
    try:
        assert os.readlink(running_exe) == os.path.realpath(exe)
        r = run(["install", "--tarball", str(pkg("2.0.0", v2))], tmpdir_env)
        assert r.returncode == 0, r.stderr
        assert exe.read_bytes() == v2
        assert running.poll() is None
        # It still runs the old copy, which the replacement took the place of.
        assert os.readlink(running_exe) == os.path.realpath(exe) + " (deleted)"
        assert running_exe.read_bytes() == v1

        r = run(["install", "--tarball", str(pkg("3.0.0", elf_payload(b"v3"), breakages={"tampered"}))], tmpdir_env)
        assert r.returncode == 1
        assert b"failed checksum check" in r.stderr
        assert exe.read_bytes() == v2
        assert json.loads((home / "installed" / PACKAGE_DIR / "manifest.json").read_text())["version"] == "2.0.0"
        assert running.poll() is None
        # The replacement runs too.
        assert subprocess.run([str(exe), "0"], timeout=10).returncode == 0
    finally:
        running.kill()
        running.wait()


def test_a_kill_at_every_rename_leaves_whole_files_and_a_parsable_list(home, tmpdir_env, tmp_path):
    names = [f"lib/tolvane-foo/part{i}.bin" for i in range(4)] + ["bin/tolvane-foo"]

    def payload(tag):
        return {n: PayloadFile(bytes([tag, i]) * (1 << 20) + os.urandom(64), 0o755 if n.startswith("bin") else 0o644)
                for i, n in enumerate(names)}

    versions = {"1.0.0": payload(1), "2.0.0": payload(2)}
    tarballs = {v: foo_package(tmp_path, v, files=f, name=f"{v}.tar.gz", compresslevel=1) for v, f in versions.items()}
    allowed = {n: {versions[v][n].sha256() for v in versions} for n in names}

    def check(version=None):
        for n in names:
            assert sha((home / n).read_bytes()) in allowed[n], n
            if version:
                assert sha((home / n).read_bytes()) == versions[version][n].sha256(), n
        listed = (home / "installed" / PACKAGE_DIR / "files").read_text()
        rows = list(csv.reader(io.StringIO(listed)))
        assert rows[0] == ["Filepath", "Checksum"] and all(len(r) == 2 for r in rows)
        json.loads((home / "installed" / PACKAGE_DIR / "manifest.json").read_text())

    def start(n):
        # A run that is not killed puts everything in order again, whatever
        # the kill before cut off, and takes away what it staged.
        assert run(["install", "--tarball", str(tarballs["1.0.0"])], tmpdir_env).returncode == 0
        check("1.0.0")
        assert [p for p in tree(home) if ".tolvane-staged-" in p] == []
        return tmpdir_env

    def after_kill(n, rename):
        check()

    done = kill_at_every_rename(["install", "--tarball", str(tarballs["2.0.0"])], tmp_path, start, after_kill)
    # Every payload file and the list were among the renames.
    assert {os.path.relpath(to, home) for _, to in done} >= {*names, f"installed/{PACKAGE_DIR}/files"}
    check("2.0.0")
    assert [p for p in tree(home) if ".tolvane-staged-" in p] == []


# ---- a full home file system ----

@pytest.fixture
def small_fs(tmp_path):
    """Mounts a fresh tmpfs with the given options at a new folder; needs the
    right to mount (root), else the test is skipped."""
    mounted = []

    def mount(options):
        point = tmp_path / f"fs{len(mounted)}"
        point.mkdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(point)], capture_output=True)
        if r.returncode != 0:
            pytest.skip("cannot mount a small file system here")
        mounted.append(point)
        return point

    yield mount
    for point in mounted:
        subprocess.run(["umount", str(point)], capture_output=True)


def staged_or_hidden(root):
    return {p for p in tree(root) if pathlib.Path(p).name.startswith(".")}


@pytest.mark.parametrize("limit", ["nr_inodes", "size"])
def test_a_full_home_at_any_step_leaves_the_old_package_whole_and_nothing_staged(small_fs, tmpdir_env, tmp_path,
                                                                                  limit):
    files_v1 = {"bin/tolvane-foo": PayloadFile(SCRIPT_V1, 0o755), "lib/tolvane-foo/a": PayloadFile(b"a" * 40000)}
    files_v2 = {"bin/tolvane-foo": PayloadFile(SCRIPT_V2, 0o755), "lib/tolvane-foo/a": PayloadFile(b"A" * 60000),
                "lib/tolvane-foo/b": PayloadFile(b"b" * 60000), "share/tolvane-foo/c": PayloadFile(b"c")}
    v1 = foo_package(tmp_path, "1.0.0", files=files_v1)
    v2 = foo_package(tmp_path, "2.0.0", files=files_v2)
    # From a limit at which even the first install fails to one where the
    # replacement fits: every step of both installs meets a full disk once.
    # Unpacking uses the home's file system too (in its tmp).
    steps = range(6, 46) if limit == "nr_inodes" else range(40, 400, 12)
    outcomes = set()
    for step in steps:
        point = small_fs(f"nr_inodes={step},size=8m" if limit == "nr_inodes" else f"size={step}k,nr_inodes=1000")
        home = point / "home"
        env = dict(tmpdir_env, TOLVANE_HOME=str(home))
        first = run(["install", "--tarball", str(v1)], env)
        if first.returncode != 0:
            # Nothing of the package is there: no command, no list, no folder.
            assert b"No space left on device" in first.stderr, first.stderr
            assert not (home / "bin" / "tolvane-foo").exists()
            assert not (home / "installed" / PACKAGE_DIR).exists()
            assert staged_or_hidden(home) == set()
            outcomes.add("first failed")
            continue
        listed = (home / "installed" / PACKAGE_DIR / "files").read_bytes()
        second = run(["install", "--tarball", str(v2)], env)
        if second.returncode != 0:
            assert b"No space left on device" in second.stderr, second.stderr
            assert (home / "installed" / PACKAGE_DIR / "files").read_bytes() == listed
            assert (home / "bin" / "tolvane-foo").read_bytes() == SCRIPT_V1
            assert (home / "lib" / "tolvane-foo" / "a").read_bytes() == b"a" * 40000
            assert not (home / "lib" / "tolvane-foo" / "b").exists()
            outcomes.add("second failed")
        else:
            assert (home / "bin" / "tolvane-foo").read_bytes() == SCRIPT_V2
            outcomes.add("both done")
        assert staged_or_hidden(home) == set()
        assert tree(pathlib.Path(tmpdir_env["TMPDIR"])) == set()
    assert outcomes == {"first failed", "second failed", "both done"}


# ---- two runs at once ----

@pytest.mark.parametrize("at", [1, 10])
@pytest.mark.parametrize("first", ["1.0.0", "2.0.0"])
def test_two_installs_of_one_package_at_once_leave_a_list_that_matches_the_files(env, home, tmp_path, first, at):
    files_v1 = {f"lib/tolvane-foo/f{i}": PayloadFile(os.urandom(20000)) for i in range(30)}
    files_v1["bin/tolvane-foo"] = PayloadFile(SCRIPT_V1, 0o755)
    files_v2 = {f"lib/tolvane-foo/f{i}": PayloadFile(os.urandom(20000)) for i in range(0, 40, 2)}
    files_v2["bin/tolvane-foo"] = PayloadFile(SCRIPT_V2, 0o755)
    tarballs = {"1.0.0": foo_package(tmp_path, "1.0.0", files=files_v1),
                "2.0.0": foo_package(tmp_path, "2.0.0", files=files_v2)}
    second = "2.0.0" if first == "1.0.0" else "1.0.0"
    installed = home / "installed" / PACKAGE_DIR
    assert run(["install", "--tarball", str(tarballs["1.0.0"])], env).returncode == 0
    # The first stops inside its commit; the second must wait for the package.
    paused = start_paused_at(["install", "--tarball", str(tarballs[first])], env, at, tmp_path / "renames")
    try:
        other = subprocess.Popen([str(TOLVANE), "install", "--tarball", str(tarballs[second])], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until_waiting_for_lock(other, [installed, home / "installed"])
    finally:
        resume(paused)
    for p in (paused, other):
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
    rows = list(csv.reader(io.StringIO((installed / "files").read_text())))[1:]
    for path, checksum in rows:
        assert sha((installed / path).read_bytes()) == checksum, path
    listed = {(installed / path).resolve() for path, _ in rows}
    assert {p.resolve() for p in (home / "lib" / "tolvane-foo").iterdir()} == listed - {
        (installed / "manifest.json").resolve(), (home / "bin" / "tolvane-foo").resolve()}
    assert json.loads((installed / "manifest.json").read_text())["version"] == second
    assert staged_or_hidden(home) == set()


def test_a_folder_given_as_tarball_cannot_be_opened(env, tmp_path):
    r = run(["install", "--tarball", str(tmp_path)], env)
    assert r.returncode == 1
    assert r.stderr.decode() == (f"Error: Failed to install from tarball {tmp_path}\n\nCaused by:\n"
                                 "    0: Could not open package tarball\n    1: Is a directory (os error 21)\n")

"""The core's executable and its module libraries belong together: two builds
of the core (the same sources, another build identity), each packaged with
scripts/package-core.sh. A module library of another build is refused with
an error that says how to repair, and `self-upgrade` from one build to the
other, killed before each of its renames in turn, leaves a core that runs
built-in commands, and running it again completes the upgrade."""

import hashlib
import os
import shutil
import subprocess
import tarfile

import pytest

from conftest import BUILD, MODULE_DIR, ROOT, TOLVANE, build_identity, run
from rename_points import preloaded

# The second build: the Release build that CI makes anyway (other flags,
# so another identity), else the same sources with another salt, kept
# between runs so that only the first run builds it in full.
RELEASE_BUILD = ROOT / "build-release"
SALTED_BUILD = BUILD / "second-core"


def package(build, out, extra_cmake_args=""):
    env = dict(os.environ)
    env["TOLVANE_CMAKE_ARGS"] = f"{env.get('TOLVANE_CMAKE_ARGS', '')} {extra_cmake_args}"
    r = subprocess.run(["bash", str(ROOT / "scripts" / "package-core.sh"), str(build), str(out)],
                       capture_output=True, text=True, timeout=3000, env=env)
    assert r.returncode == 0, r.stderr[-4000:]
    return r.stdout.splitlines()[-1]


def payload(tarball):
    """Payload path -> SHA-256 of the package's files."""
    with tarfile.open(tarball, "r:gz") as tar:
        return {m.name.split("/data/", 1)[1]: hashlib.sha256(tar.extractfile(m).read()).hexdigest()
                for m in tar.getmembers() if m.isfile() and "/data/" in m.name}


def module_names(files):
    return sorted(p.split("/")[-1] for p in files if p.startswith("lib/tolvane/"))


@pytest.fixture(scope="module")
def cores(tmp_path_factory):
    out = tmp_path_factory.mktemp("core-packages")
    first = package(BUILD, out / "first")
    # Another identity: the two builds' module libraries have different
    # names and refuse each other's executable.
    if (RELEASE_BUILD / "CMakeCache.txt").is_file():
        second = package(RELEASE_BUILD, out / "second")
        if module_names(payload(first)) != module_names(payload(second)):
            return first, second
    second = package(SALTED_BUILD, out / "second", "-DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_ID_SALT=second-core")
    assert module_names(payload(first)) != module_names(payload(second))
    return first, second


def unpacked(tarball, where):
    where.mkdir()
    subprocess.run(["tar", "-xzf", tarball, "-C", str(where)], check=True, timeout=60)
    return next(where.iterdir()) / "data"


def second_identity(tarball):
    package_module = next(n for n in module_names(payload(tarball)) if n.startswith("libtolvane-package-"))
    return package_module[:-len(".so")].rsplit("-", 1)[1]


@pytest.mark.parametrize("case", ["replaced in place", "only another build's"])
def test_a_module_of_another_build_is_refused(cores, tmp_path, env, case):
    _, second = cores
    other = unpacked(second, tmp_path / "second")
    core = tmp_path / "core"
    (core / "bin").mkdir(parents=True)
    shutil.copy2(TOLVANE, core / "bin" / "tolvane")
    shutil.copytree(MODULE_DIR, core / "lib" / "tolvane")
    own = core / "lib" / "tolvane" / f"libtolvane-package-{build_identity()}.so"
    theirs = f"libtolvane-package-{second_identity(second)}.so"
    own.unlink()
    if case == "replaced in place":
        shutil.copy2(other / "lib" / "tolvane" / theirs, own)
        why = f"It is of build {second_identity(second)}, and this executable is of build {build_identity()}"
    else:
        shutil.copy2(other / "lib" / "tolvane" / theirs, core / "lib" / "tolvane" / theirs)
        why = f"No such file: {core / 'lib' / 'tolvane'} holds {theirs} of another build of the core"
    r = run(["config", "modifier", "list"], env, binary=core / "bin" / "tolvane")
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"Error: Failed to load the package module {own}\n\nCaused by:\n"
        f"    {why}. The executable and its module libraries come from one build of the core: reinstall the core "
        "with the executable of its package, e.g. unpack the core package tarball and run its data/bin/tolvane "
        "self-upgrade --from-tarball <tarball>\n")
    # Launching installed commands needs no module.
    assert run(["--version"], env, binary=core / "bin" / "tolvane").returncode == 0


def home_files(home):
    return {str(p.relative_to(home)): hashlib.sha256(p.read_bytes()).hexdigest()
            for folder in ("bin", "lib", "share") for p in (home / folder).rglob("*") if p.is_file()}


def test_self_upgrade_killed_at_every_rename_keeps_a_working_core_and_completes_when_run_again(cores, tmp_path, env):
    first, second = cores
    first_files, second_files = payload(first), payload(second)
    side_by_side = False
    n = 0
    while True:
        n += 1
        home = tmp_path / f"home-{n}"
        home.mkdir()
        home_env = dict(env, TOLVANE_HOME=str(home))
        core = home / "bin" / "tolvane"
        r = run(["self-upgrade", "--from-tarball", first], home_env)
        assert r.returncode == 0, r.stderr
        assert home_files(home) == first_files

        killed_env = preloaded(home_env, tmp_path / f"renames-{n}", TOLVANE_TEST_KILL_AT_RENAME=str(n))
        r = run(["self-upgrade", "--from-tarball", second], killed_env, binary=core)
        if r.returncode == 0:
            break
        assert r.returncode == -9, (n, r.stderr)
        modules = set(os.listdir(home / "lib" / "tolvane"))
        side_by_side |= set(module_names(first_files)) | set(module_names(second_files)) <= modules

        # The core in the home's bin runs built-in commands, YAML and all ...
        for args in (["list"], ["config", "modifier", "list"]):
            r = run(args, home_env, binary=core)
            assert r.returncode == 0, (n, args, r.stderr)
        # ... and running the upgrade again completes it.
        r = run(["self-upgrade", "--from-tarball", second], home_env, binary=core)
        assert r.returncode == 0, (n, r.stderr)
        assert home_files(home) == second_files, n
        assert run(["config", "modifier", "list"], home_env, binary=core).returncode == 0
        shutil.rmtree(home)
    # The last run was not killed: it made fewer renames than n.
    assert home_files(home) == second_files
    assert n > len(second_files), n
    assert side_by_side

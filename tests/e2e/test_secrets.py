"""Secret sources against real components: a private D-Bus session bus with
gnome-keyring's Secret Service, items stored with secret-tool, and the
test-only probe that resolves one source the way a package index does."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD

PROBE = BUILD / "tests" / "tolvane-secret-probe"
KEYRING_TOOLS = ("dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool")
LOGIN_COLLECTION = "/org/freedesktop/secrets/collection/login"

# Runs inside dbus-run-session: starts the keyring's Secret Service on the
# session's bus, unlocked with the password on standard input (which creates
# the "login" collection on first start), waits until the service owns its
# name, publishes the bus address, and keeps the session alive until its own
# standard input closes. The daemon leaves when the bus goes away.
SESSION_SCRIPT = r"""
set -e
printf '%s' "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.05
done
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$ADDRESS_FILE.part"
mv "$ADDRESS_FILE.part" "$ADDRESS_FILE"
cat >/dev/null
"""


def desktop_env(root):
    """A user environment whose home and XDG folders are all inside root, with
    no display (so nothing can show a window) and no inherited bus."""
    home = root / "home"
    runtime = root / "runtime"
    for d in (home, runtime):
        d.mkdir(parents=True, exist_ok=True)
    runtime.chmod(0o700)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "HOME": str(home),
        "XDG_RUNTIME_DIR": str(runtime),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
    }


class Keyring:
    """A running Secret Service on a private session bus."""

    def __init__(self, env):
        self.env = env

    def store(self, service, user, secret, collection=None):
        args = ["secret-tool", "store", "--label", f"{service} for {user}"]
        if collection:
            args += ["--collection", collection]
        subprocess.run([*args, "service", service, "username", user], input=secret, env=self.env,
                       check=True, capture_output=True, timeout=30)

    def lock(self, collection=LOGIN_COLLECTION):
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        f"array:objpath:{collection}"],
                       env=self.env, check=True, capture_output=True, timeout=30)

    def probe(self, *args):
        return probe(self.env, *args)


def probe(env, *args):
    return subprocess.run([str(PROBE), *args], env=env, capture_output=True, timeout=60)


@pytest.fixture
def keyring(tmp_path):
    missing = [t for t in KEYRING_TOOLS if shutil.which(t) is None]
    if missing:
        pytest.skip(f"keyring tools not installed: {', '.join(missing)}")
    env = desktop_env(tmp_path)
    address_file = tmp_path / "bus-address"
    session = subprocess.Popen(
        ["dbus-run-session", "--", "sh", "-c", SESSION_SCRIPT],
        env={**env, "KEYRING_PASSWORD": "test-password", "ADDRESS_FILE": str(address_file)},
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while not address_file.exists():
            if session.poll() is not None:
                pytest.fail(f"keyring session ended early: {session.stderr.read().decode(errors='replace')}")
            if time.monotonic() > deadline:
                pytest.fail("keyring session did not start")
            time.sleep(0.05)
        yield Keyring({**env, "DBUS_SESSION_BUS_ADDRESS": address_file.read_text()})
    finally:
        # Closing its input ends the session script, and with it the bus and
        # the daemon on it.
        session.stdin.close()
        try:
            session.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(session.pid, 9)
            session.wait()
        session.stderr.close()


def chain(result):
    """The printed error and its causes, without the debug line."""
    return [line for line in result.stderr.decode().splitlines() if not line.startswith("Debug: ")]


def keychain_failure(operation, *causes):
    """The printed chain: the operation's text is the message's already, so
    the client's own text is the first cause."""
    head = [f"Error: Keychain error: Failure when {operation} via keychain API", "", "Caused by:"]
    if len(causes) == 1:
        return head + [f"    {causes[0]}"]
    return head + [f"{i:>5}: {cause}" for i, cause in enumerate(causes)]


@pytest.mark.parametrize("secret", [b"token-1", b"line\n", b"", " ünïcode ".encode()],
                         ids=["plain", "trailing-newline", "empty", "unicode"])
def test_keychain_entry_is_read_unchanged(keyring, secret):
    keyring.store("tolvane-index", "alice", secret)
    r = keyring.probe("keychain", "tolvane-index", "alice")
    assert (r.returncode, r.stdout, r.stderr) == (0, secret, b"")


def test_keychain_entry_is_matched_by_service_and_user(keyring):
    keyring.store("svc", "alice", b"for-alice")
    keyring.store("svc", "bob", b"for-bob")
    keyring.store("other", "alice", b"other-alice")
    assert keyring.probe("keychain", "svc", "bob").stdout == b"for-bob"
    r = keyring.probe("keychain", "svc", "carol")
    assert r.returncode == 1
    assert chain(r) == keychain_failure("getting secret", "No matching entry found in secure storage",
                                        'Keychain entry searched for: service "svc", user "carol"')


def test_keychain_without_entry(keyring):
    r = keyring.probe("keychain", "tolvane-index", "alice")
    assert r.returncode == 1 and r.stdout == b""
    assert chain(r) == keychain_failure("getting secret", "No matching entry found in secure storage",
                                        'Keychain entry searched for: service "tolvane-index", user "alice"')
    assert "Debug: KeychainError(GetSecret(NoEntry" in r.stderr.decode()


def test_keychain_with_two_matching_entries(keyring):
    # One in each collection: a store keeps one item per attribute set within
    # a collection.
    keyring.store("tolvane-index", "alice", b"first")
    keyring.store("tolvane-index", "alice", b"second", collection="session")
    r = keyring.probe("keychain", "tolvane-index", "alice")
    assert r.returncode == 1 and r.stdout == b""
    lines = chain(r)
    assert lines[:3] == keychain_failure("getting secret", "")[:3] and len(lines) == 4, lines
    assert lines[3].startswith("    Entry is matched by 2 credentials: ")
    assert b"first" not in r.stderr and b"second" not in r.stderr


def test_keychain_secret_that_is_not_utf8(keyring):
    keyring.store("tolvane-index", "alice", b"\xff\xfebinary")
    r = keyring.probe("keychain", "tolvane-index", "alice")
    assert r.returncode == 1 and r.stdout == b""
    assert chain(r) == keychain_failure("getting secret", "Data is not UTF-8 encoded")
    assert b"binary" not in r.stderr


def test_keychain_in_locked_collection(keyring):
    keyring.store("tolvane-index", "alice", b"locked-away")
    keyring.lock()
    # Unlocking needs a prompt; with no display the store cannot show one and
    # reports it dismissed, which must end in an error, not a hang.
    r = keyring.probe("keychain", "tolvane-index", "alice")
    assert r.returncode == 1 and r.stdout == b""
    lines = chain(r)
    assert lines[:3] == keychain_failure("getting secret", "")[:3] and len(lines) == 4, lines
    assert lines[3].startswith("    Couldn't access platform secure storage: ")
    assert b"locked-away" not in r.stderr


@pytest.mark.parametrize("service,user,attribute,why", [
    ("bad\xff", "alice", "service", "it is not valid UTF-8"),
    ("svc", "al\xc3", "username", "it is not valid UTF-8"),
], ids=["service", "user"])
def test_keychain_name_the_bus_cannot_carry(keyring, service, user, attribute, why):
    r = subprocess.run([bytes(PROBE), b"keychain", service.encode("latin-1"), user.encode("latin-1")],
                       env=keyring.env, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert chain(r) == keychain_failure("getting entry", f"Attribute {attribute} is invalid: {why}")


@pytest.mark.parametrize("address", ["unix:path=/nonexistent/tolvane-bus", None],
                         ids=["dead-address", "no-address"])
def test_keychain_without_session_bus(tmp_path, address):
    env = desktop_env(tmp_path)
    if address:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    r = probe(env, "keychain", "tolvane-index", "alice")
    assert r.returncode == 1 and r.stdout == b""
    lines = chain(r)
    assert lines[:3] == keychain_failure("getting secret", "")[:3] and len(lines) == 4, lines
    assert lines[3].startswith("    Couldn't access platform secure storage: ")


def test_current_user_without_password_entry(tmp_path):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to take on a user id without an entry")
    r = subprocess.run(["setpriv", "--reuid=48713", "--regid=48713", "--clear-groups", str(PROBE), "user"],
                       capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, b"Unknown\n")

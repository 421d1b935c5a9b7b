"""The README's programs and commands, run as a reader runs them, unchanged:
make_key.py makes a key, sign.py signs with it a token that PyJWT verifies
with the public key; scripts/room-server starts the local room server and
prints its gateway and a token; join.py joins with it, prints a second
join.py coming in, keeps reconnecting while the server is gone and ends
quietly on Ctrl-C; loopback.py hears the tone it encodes. The shell lines
for a Python 3.11 on Debian 13 take Debian's own trixie source, whatever it
calls the suite and whatever other archive calls its suite trixie too, and
beside a source apt cannot reach, which apt alone warns of; where no source
apt reached gives it, they write nothing and say why: apt's update, or no
such source. The pip lines say so and make nothing where there is no pip
wheel. They run with the real apt-get on repositories made here, in a mount
namespace whose apt sources, lists and wheels are the test's own."""

import base64
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import jwt
import pytest
from apt_sandbox import as_root, in_namespace, repository, source, unreachable  # noqa: F401
from conftest import SIGNALS_DEFAULT
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
# The commands as the README gives them, each run below as it says.
SIGN = "ACCESS_KEY=... python sign.py"
SERVER = "scripts/room-server"
JOIN = "python join.py 'GATEWAY_URL' TOKEN --local"


def programs() -> dict[str, str]:
    """The README's Python programs by the file names it gives them."""
    blocks = re.findall(r"```python\n(.*?)```", README, re.S)
    names = ["make_key.py", "sign.py", "join.py", "loopback.py"]
    assert all(f"(`{name}`" in README for name in names) and len(blocks) == len(names)
    return dict(zip(names, blocks))


def run_program(tmp_path: pathlib.Path, name: str, *args: str, **env: str) -> str:
    path = tmp_path / name
    path.write_text(programs()[name])
    run = subprocess.run([sys.executable, str(path), *args], capture_output=True, text=True, timeout=60,
                         env={**os.environ, **env})
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    return run.stdout


def signed_token(tmp_path: pathlib.Path) -> tuple[str, str]:
    """make_key.py's public key, and a token of sign.py signed with its access key."""
    assert f"`{SIGN}`" in README
    keys = dict(line.split(": ", 1) for line in run_program(tmp_path, "make_key.py").splitlines())
    token = run_program(tmp_path, "sign.py", ACCESS_KEY=keys["access key"]).strip()
    return token, keys["public key"]


def test_the_signed_token_verifies_with_the_public_key(tmp_path):
    token, public_key = signed_token(tmp_path)
    public = Ed25519PublicKey.from_public_bytes(base64.urlsafe_b64decode(public_key + "="))
    claims = jwt.decode(token, public, algorithms=["EdDSA"], audience="gateway")
    assert (claims["uid"], claims["rid"]) == ("user-1", "team-room")


def test_loopback_py_hears_the_tone_it_encodes(tmp_path):
    # Fifty pops of 20 ms, the tone in them at about its level (0.5).
    heard = re.fullmatch(r"(\d+) samples heard, peak ([\d.]+)\n", run_program(tmp_path, "loopback.py"))
    assert heard and int(heard[1]) == 48000 and 0.4 <= float(heard[2]) <= 0.6, heard


@pytest.mark.parametrize("argv, options", [
    ([str(ROOT / SERVER)], ["--port PORT", "--room ROOM"]),
    # What it runs, on its own: the gateway's options beside the server's.
    ([sys.executable, str(ROOT / "tests" / "room_server" / "sockets.py")], ["--gateway ", "--gateway-plain", "--port"]),
])
def test_the_local_server_s_help_lists_its_options(argv, options):
    run = subprocess.run([*argv, "--help"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert all(f"\n  {option}" in run.stdout for option in options), run.stdout


class Program:
    """A program started in a session of its own, so that Ctrl-C reaches it
    (and its children) as a terminal sends it."""

    def __init__(self, *argv: str):
        self.run = subprocess.Popen([*SIGNALS_DEFAULT, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, start_new_session=True)

    def line(self) -> str:
        line = self.run.stdout.readline()
        assert line, f"{self.run.args} ended: {self.run.stderr.read()}"
        return line

    def line_with(self, *texts: str) -> str:
        while True:
            line = self.line()
            if all(text in line for text in texts):
                return line

    def ctrl_c(self, status: int = 0) -> str:
        """Ctrl-C; what it printed after that, once it has ended quietly with
        `status`."""
        os.killpg(self.run.pid, signal.SIGINT)
        out, err = self.run.communicate(timeout=30)
        assert (self.run.returncode, err) == (status, ""), err
        return out

    def kill(self) -> None:
        if self.run.poll() is None:
            os.killpg(self.run.pid, signal.SIGKILL)
            self.run.wait()


def test_join_py_joins_the_local_server_sees_a_peer_and_outlives_the_server(tmp_path):
    assert f"\n    {SERVER}\n" in README and f"\n    {JOIN}\n" in README
    join_py = tmp_path / "join.py"
    join_py.write_text(programs()["join.py"])
    started = []
    # A program that hangs is killed, which ends the wait for its next line.
    watchdog = threading.Timer(120, lambda: [program.kill() for program in started])
    watchdog.start()
    try:
        server = Program(str(ROOT / SERVER))
        started.append(server)
        gateway = server.line_with("gateway ").split()[1]
        token = server.line_with("token ").split()[1]

        first = Program(sys.executable, str(join_py), gateway, token, "--local")
        started.append(first)
        assert re.fullmatch(r"in room team-room as peer \d+\n", first.line())

        # The gateway takes sign.py's token too, for the same room.
        second = Program(sys.executable, str(join_py), gateway, signed_token(tmp_path)[0], "--local")
        started.append(second)
        peer_id = re.fullmatch(r"in room team-room as peer (\d+)\n", second.line())[1]
        first.line_with("PeerJoined", f"'peer_id': {peer_id}")
        second.ctrl_c()

        # More attempts than a first join is given, and the room still waits.
        server.ctrl_c(128 + signal.SIGINT)  # as a shell reports a program that Ctrl-C ended
        first.line_with("'connection lost'", "'joining'")
        for _ in range(3):
            first.line_with("'connect timeout'", "'joining'")
        assert "'closed'" not in first.ctrl_c()
    finally:
        watchdog.cancel()
        for program in started:
            program.kill()


def shell_blocks() -> dict[str, str]:
    """The README's shell lines: for Debian 12's python3.11, and for pip."""
    blocks = re.findall(r"```sh\n(.*?)```", README, re.S)
    assert len(blocks) == 2 and "indextargets" in blocks[0] and "pip" in blocks[1]
    return {"python3.11": blocks[0], "pip": blocks[1]}


def other_sources(tmp_path: pathlib.Path, unreachable: str) -> dict[str, str]:
    """The URIs of sources other than Debian's that call their suite trixie."""
    # An in-house archive; a source with no Release file, which apt-get
    # update fails on; and one apt cannot reach, which it only warns of.
    return {"vendor": repository(tmp_path / "vendor", "In-house", "trixie", "trixie"),
            "missing": f"file:{tmp_path / 'missing'}/", "unreachable": unreachable}


@as_root
@pytest.mark.parametrize("suite, first", [("stable", None), ("trixie", None), ("trixie", "vendor"),
                                          ("trixie", "unreachable"), ("trixie", "missing")],
                         ids=["stable", "trixie", "another-trixie-first", "unreachable-first", "no-release-first"])
def test_the_python3_11_lines_take_debians_own_trixie_source(tmp_path, unreachable, suite, first):
    debian = repository(tmp_path / "debian", "Debian", "trixie", suite)
    sources = source(debian, suite)
    if first:
        sources = source(other_sources(tmp_path, unreachable)[first], "trixie") + sources
    _, err, written = in_namespace(tmp_path, shell_blocks()["python3.11"], sources)
    # Debian 12 from the same mirror, pinned below Debian 13's own.
    assert written["sources.list.d/bookworm.sources"] == (
        f"Types: deb\nURIs: {debian}\nSuites: bookworm\nComponents: main\n"
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    assert written["preferences.d/bookworm"] == "Package: *\nPin: release n=bookworm\nPin-Priority: 100\n"
    if first == "unreachable":
        # What apt says of the source it cannot reach is a warning alone.
        said = [line[:2] for line in err.splitlines() if unreachable in line]
        assert said and set(said) == {"W:"}, err


BLAMES_APT = "apt could not update its package lists (above): nothing written. Mend that, then run this again.\n"


@as_root
@pytest.mark.parametrize("sources, said", [
    ("vendor", "No apt source here gives Debian 13 (trixie) from Debian's archive: nothing written. "
               "Add one, then run this again.\n"),
    ("missing", BLAMES_APT),
    # Debian's may be the one apt cannot reach, though the update passes it over.
    ("unreachable", BLAMES_APT),
    ("vendor unreachable", BLAMES_APT),
], ids=["no-debian-source", "update-fails", "unreachable", "another-trixie-and-unreachable"])
def test_the_python3_11_lines_write_nothing_and_say_why_where_they_cannot(tmp_path, unreachable, sources, said):
    uris = other_sources(tmp_path, unreachable)
    out, _, written = in_namespace(tmp_path, shell_blocks()["python3.11"],
                                   "".join(source(uris[name], "trixie") for name in sources.split()))
    # apt says what went wrong above the last line.
    assert (out.splitlines(keepends=True)[-1], sorted(written)) == (said, ["sources.list.d/test.sources"])


@as_root
def test_the_pip_lines_without_a_pip_wheel_say_what_is_missing_and_make_nothing(tmp_path):
    out, _, _ = in_namespace(tmp_path, shell_blocks()["pip"], "")
    assert out == ("No pip wheel in /usr/share/python-wheels: install python3-pip-whl (as root), then run this "
                   "again.\n")
    assert not (tmp_path / "ravo-env").exists()

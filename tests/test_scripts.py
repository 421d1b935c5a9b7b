"""The scripts met on first use: each answers --help with its usage and
refuses what it does not take with one line; the local room server says in
one line why it cannot serve; the tests that interrupt a child pass when the
test run itself was started with SIGINT ignored, as a shell starts a
background job."""

import pathlib
import socket
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = ["setup", "test", "fuzz", "pytest-sanitized", "room-server"]


def script(name: str, *args: str) -> subprocess.CompletedProcess:
    # A script that does not know --help starts its whole job: the timeout
    # ends that as a failure.
    return subprocess.run([str(ROOT / "scripts" / name), *args], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", SCRIPTS)
def test_help_shows_the_usage(name):
    run = script(name, "--help")
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    assert run.stdout.startswith(f"usage: scripts/{name}"), run.stdout


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("setup", ["--bogus"], "scripts/setup: unknown argument '--bogus' (--help shows the usage)"),
        ("test", ["--bogus"], "scripts/test: unknown argument '--bogus' (it takes none; --help shows the usage)"),
        ("fuzz", ["--bogus"], "scripts/fuzz: SECONDS must be a whole number above 0, not '--bogus' (--help shows the usage)"),
        ("fuzz", ["0"], "scripts/fuzz: SECONDS must be a whole number above 0, not '0' (--help shows the usage)"),
        ("room-server", ["--bogus"], "scripts/room-server: unrecognized arguments: --bogus (--help lists the options)"),
        ("room-server", ["--port", "70000"],
         "scripts/room-server: argument --port: a port is a number from 0 to 65535, not '70000' "
         "(--help lists the options)"),
    ],
    ids=["setup", "test", "fuzz-word", "fuzz-zero", "room-server", "room-server-port"],
)
def test_what_a_script_does_not_take_is_refused_in_one_line(name, args, message):
    run = script(name, *args)
    assert (run.returncode, run.stdout, run.stderr) == (2, "", message + "\n")


def test_the_room_server_on_a_busy_port_says_so_in_one_line():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("127.0.0.1", 0))
        port = busy.getsockname()[1]
        run = script("room-server", "--port", str(port))
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"scripts/room-server: cannot serve on UDP port {port}: Address already in use\n"


def test_tests_that_interrupt_a_child_pass_in_a_background_run():
    # A non-interactive shell starts `... &` with SIGINT ignored.
    test = "tests/test_voice_call.py::test_ctrl_c_ends_the_call_with_one_line"
    run = subprocess.run(["bash", "-c", f'"$0" -m pytest -q -p no:cacheprovider {test} & wait $!', sys.executable],
                         cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-3000:]

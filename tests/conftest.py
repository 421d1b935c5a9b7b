"""Fixtures shared by the Python tests.

Probes are small test-only executables built with the C++ tests
(RAVO_BUILD_TESTS=ON) into the build directory named by RAVO_BUILD_DIR
(default: build/ beside this tree).
"""

import gc
import json
import os
import pathlib
import re
import subprocess
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Put before the command line of a child that a test signals: it answers the
# signals the tests send as when started from a terminal, though this run may
# ignore one, and its children would keep that (a shell starts a background
# job with SIGINT ignored, nohup ignores SIGHUP).
SIGNALS_DEFAULT = ["env", "--default-signal=INT,TERM,HUP"]


def find_probe(name: str) -> pathlib.Path:
    """The path of the probe executable `name`; fails loudly when missing."""
    build = pathlib.Path(os.environ.get("RAVO_BUILD_DIR", ROOT / "build"))
    path = build / name
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing: build with RAVO_BUILD_TESTS=ON")
    return path


class JsonLineProbe:
    """One running probe that answers one JSON line per JSON request line."""

    def __init__(self, name: str):
        self.name = name
        self.proc = subprocess.Popen(
            [str(find_probe(name))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )

    def __call__(self, **request) -> dict:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, f"{self.name} ended unexpectedly"
        reply = json.loads(line)
        # wire_probe reports its own failures as "probe_failure", token_probe as "probe_error".
        assert "probe_failure" not in reply and "probe_error" not in reply, reply
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def raises_with_note(exception, parameter, call, match=None):
    """The call raises `exception` noting `parameter`; `match` is searched in its text."""
    with pytest.raises(exception) as caught:
        call()
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]
    if match is not None:
        assert re.search(match, str(caught.value)), str(caught.value)
    return caught.value


def run_in_thread(function):
    """What `function` returns or raises when called on another thread."""
    # Earlier tests' garbage is collected here: thread-bound objects in it
    # would warn if a collection ran on the worker.
    gc.collect()
    outcome = {}

    def body():
        try:
            outcome["value"] = function()
        except BaseException as e:  # the thread error is no Exception
            outcome["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive()
    return outcome


@pytest.fixture(scope="session")
def probe_path():
    """probe_path("name") -> pathlib.Path of a built probe."""
    return find_probe


@pytest.fixture(scope="session")
def json_probe():
    """json_probe("name") -> a callable probe(**request) -> reply dict, one
    process per probe name for the whole session."""
    running: dict[str, JsonLineProbe] = {}

    def get(name: str) -> JsonLineProbe:
        if name not in running:
            running[name] = JsonLineProbe(name)
        return running[name]

    yield get
    for probe in running.values():
        probe.close()

"""Drives the token_probe executable (tokens, access keys, room JSON input)
from the tests: one JSON request per line in, one JSON reply per line out."""

import json
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent


def probe_path() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("RAVO_BUILD_DIR", ROOT / "build"))
    path = build / "token_probe"
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing: build with RAVO_BUILD_TESTS=ON")
    return path


class TokenProbe:
    """One probe process; call it with the fields of a request."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [str(probe_path())], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )

    def __call__(self, **request) -> dict:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert "probe_error" not in reply, reply
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)

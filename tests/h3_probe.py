"""Drives the h3_probe executable (the HTTP/3 codecs) from the tests."""

import subprocess

from conftest import find_probe


def run(*commands: str) -> list[str]:
    """Runs the commands in one probe process; one answer line per command."""
    out = subprocess.run(
        [str(find_probe("h3_probe"))],
        input="\n".join(commands) + "\n",
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout.splitlines()
    assert len(out) == len(commands), out
    return out


def field(name: bytes, value: bytes) -> str:
    return f"{name.hex()}={value.hex()}"


def parse_fields(tokens: list[str]) -> list[tuple[bytes, bytes]]:
    out = []
    for t in tokens:
        name, _, value = t.partition("=")
        out.append((bytes.fromhex(name), bytes.fromhex(value)))
    return out


def ok(answer: str) -> list[str]:
    words = answer.split(" ")
    assert words[0] == "ok", answer
    return words[1:]


def encode_headers(headers: list[tuple[bytes, bytes]]) -> bytes:
    (hexed,) = ok(run("encode-headers " + " ".join(field(n, v) for n, v in headers))[0])
    return bytes.fromhex(hexed)


def decode_headers_many(sections: list[bytes], command: str = "decode-headers") -> list[str]:
    return run(*(f"{command} {s.hex()}" for s in sections))

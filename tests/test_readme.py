"""The README's programs, run as a reader runs them: the token signing gives a
token PyJWT verifies with the generator's public key, and join.py, with that
token, joins the local room server through its gateway, prints the peer that
comes in after it and ends quietly on Ctrl-C."""

import asyncio
import base64
import json
import pathlib
import re
import signal
import subprocess
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from ravo_voice import RavoConnectionPool, RavoTokenGenerator
from room_server.api_fixtures import INSECURE, api_server, api_servers, within  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The local room server's certificate comes from a test CA that nothing
# trusts: only here, every join of the program is given the parameter that
# leaves it unchecked. The program itself runs unchanged after this.
TRUST_THE_TEST_SERVER = f"""
import ravo_voice

_RavoConnectionPool = ravo_voice.RavoConnectionPool

class _Pool:
    def __init__(self):
        self._pool = _RavoConnectionPool()
    async def __aenter__(self):
        await self._pool.__aenter__()
        return self
    async def __aexit__(self, *exc):
        return await self._pool.__aexit__(*exc)
    def join_room(self, *args, **kwargs):
        return self._pool.join_room(*args, parameters={INSECURE!r}, **kwargs)

ravo_voice.RavoConnectionPool = _Pool
"""


def readme_programs() -> list[str]:
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


def signed_token(claims_of) -> tuple[str, str]:
    """Runs the README's signing program with a real access key and the
    claims it names, changed by `claims_of`; returns the token and the
    generator's public key."""
    program = readme_programs()[0]
    generator = RavoTokenGenerator.generate()
    program = program.replace('"your-access-key"', repr(generator.access_key))
    program = program.replace("token = ", "claims = claims_of(claims)\ntoken = ")
    scope = {"claims_of": claims_of}
    exec(program, scope)
    return scope["token"], generator.public_key


def test_the_signed_token_verifies_with_the_public_key():
    token, public_key = signed_token(lambda claims: claims)
    public = Ed25519PublicKey.from_public_bytes(base64.urlsafe_b64decode(public_key + "="))
    claims = jwt.decode(token, public, algorithms=["EdDSA"], audience="gateway")
    assert (claims["uid"], claims["rid"]) == ("user-1", "team-room")


def test_join_py_joins_prints_a_peer_coming_in_and_ends_on_ctrl_c(api_server, tmp_path):
    token, _ = signed_token(lambda claims: {**claims, "rid": "readme"})
    join_py = tmp_path / "join.py"
    join_py.write_text(readme_programs()[1])
    run = subprocess.Popen([sys.executable, "-c", TRUST_THE_TEST_SERVER + f"\nimport runpy\n"
                            f"import sys\nsys.argv = {[str(join_py), api_server.gateway, token]!r}\n"
                            f"runpy.run_path({str(join_py)!r}, run_name='__main__')"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = run.stdout.readline()
        assert re.fullmatch(r"in room \S+ as peer \d+\n", first), first + run.stderr.read()

        async def come_in() -> int:
            async with RavoConnectionPool() as pool:
                room = pool.join_room(api_server.gateway, authorization=api_server.direct(rid="readme"))
                peer_id, _, _ = await within(room.joined())
                # Stay until the program has printed our arrival.
                await asyncio.get_running_loop().run_in_executor(None, wait_for_line, run, f"'peer_id': {peer_id}")
                return peer_id

        asyncio.run(come_in())
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=30)
    finally:
        if run.poll() is None:
            run.kill()
    assert (run.returncode, err) == (0, "")


def wait_for_line(run: subprocess.Popen, text: str) -> None:
    for line in run.stdout:
        if "PeerJoined" in line and text in line:
            return
    raise AssertionError(f"the program ended without printing {text}: {run.stderr.read()}")

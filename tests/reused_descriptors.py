"""A process whose loop waited on a room forks a child that closes every
descriptor it inherited above 2 (but the loop's own, which Python closes with
the loop), opens files on those numbers, forks a grandchild that writes to
them, runs a program with preexec_fn and a pool of forked workers on the
bells' numbers, and lets go of the parent's pool, room and loop. The child's
files must stay its own throughout, and the parent's loop must be answered
after. Run in a fresh interpreter: libuv, once a uvloop loop has run in a
process, closes and remakes descriptors of its own in every child.

    python reused_descriptors.py AUTHORIZATION_JSON DIRECTORY

Exits 0 when all holds; prints what failed otherwise."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import multiprocessing
import os
import pathlib
import subprocess
import sys

from forking import forked_exit_code
from ravo_voice import RavoConnectionPool


def bell_descriptors(loop) -> list[int]:
    """The descriptors the module's bells have this loop watch."""
    return [key.fd for key in loop._selector.get_map().values()
            if key.data[0] is not None and "answer_bell" in repr(key.data[0]._callback)]


def reuse_descriptors(held: dict, directory: pathlib.Path) -> bool:
    loop = held["loop"]
    bells = bell_descriptors(loop)
    assert bells, "the parent's loop has no bell"
    loops_own = {loop._selector.fileno(), loop._ssock.fileno(), loop._csock.fileno()}
    inherited = [int(name) for name in os.listdir("/proc/self/fd")]
    numbers = [fd for fd in range(3, max(inherited) + 1) if fd not in loops_own]
    for fd in numbers:
        with contextlib.suppress(OSError):
            os.close(fd)
    written: dict[str, bytes] = {}  # file name -> what it must hold
    names = {}  # descriptor -> file name

    def open_file(fd: int, name: str) -> None:
        opened = os.open(directory / name, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        if opened != fd:
            os.dup2(opened, fd)
            os.close(opened)
        names[fd], written[name] = name, b""

    def write_all(line: bytes) -> None:
        for fd in numbers:
            os.write(fd, line)
            written[names[fd]] += line

    for fd in numbers:
        open_file(fd, f"{fd}")
    write_all(b"child\n")

    # A grandchild writes to the same files.
    assert forked_exit_code(lambda: (write_all(b"grandchild\n"), True)[1], 10) == 0, "grandchild"
    for fd in numbers:
        written[names[fd]] += b"grandchild\n"

    # Pipes on the bells' numbers: a program run with preexec_fn, whose fork
    # runs the module's handlers, and a pool of forked workers.
    for fd in bells:
        os.close(fd)
    ran = subprocess.run(["cat"], input=b"piped", capture_output=True, preexec_fn=lambda: None, timeout=10)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, b"piped", b""), ran
    with multiprocessing.get_context("fork").Pool(1) as workers:  # killed at the end
        assert workers.apply_async(os.getpid).get(timeout=20) != os.getpid()

    # The parent's pool, room and loop go, the loop's bell with them, while
    # files of the child's are on its numbers.
    for fd in bells:
        open_file(fd, f"{fd} again")
    held.pop("loop").close()
    held.clear()
    del loop
    gc.collect()
    write_all(b"after\n")
    for fd in numbers:
        os.close(fd)
    assert {name: (directory / name).read_bytes() for name in written} == written
    return True


def main(authorization: dict, directory: pathlib.Path) -> int:
    held = {"pool": RavoConnectionPool(), "loop": asyncio.new_event_loop()}

    def joined() -> None:
        room = held["pool"].join_room("gw", authorization=authorization)

        async def main():
            await asyncio.wait_for(room.joined(), 20)

        held["loop"].run_until_complete(main())
        held.setdefault("room", room)

    try:
        joined()
        if forked_exit_code(lambda: reuse_descriptors(held, directory), 60) != 0:
            return 1
        joined()  # the parent's loop is answered as before
        return 0
    finally:
        held["loop"].close()
        held["pool"].shutdown()


if __name__ == "__main__":
    sys.exit(main(json.loads(sys.argv[1]), pathlib.Path(sys.argv[2])))

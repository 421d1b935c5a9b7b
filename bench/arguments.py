"""The command line of the benchmark scripts, read with the standard library
alone, so that --help and the refusals work before the set-up: a parser that
refuses in one line, a build directory without the programs a benchmark runs
or a Python without the modules it needs too, the number types their options
take, the CPUs a benchmark is pinned to, an end in one line when a signal
stops a script, and the start of a child process that such a signal cannot
cut short."""

from __future__ import annotations

import _thread
import argparse
import contextlib
import importlib
import math
import os
import pathlib
import signal
import subprocess
import sys
import threading
from collections.abc import Iterator

# What the test room server and its gateway (tests/room_server) import: a
# benchmark that starts one runs it with its own Python.
ROOM_SERVER_MODULES = ("aioquic.asyncio", "aioquic.h3.connection", "msgpack", "cryptography.x509", "jwt")


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (--help lists the options)\n")

    def add_build(self, default: str, *programs: str) -> None:
        """--build, the build directory that holds `programs` (paths in it,
        each named for its CMake target); `check_built` checks it."""
        self.programs = programs
        self.add_argument("--build", default=default,
                          help=f"the build directory that holds {' and '.join(programs)} "
                               "(default: %(default)s; scripts/test builds build/)")

    def check_built(self, option: str, directory: str) -> None:
        """Refuses the build directory that `option` names unless it holds
        the programs of --build: a fresh clone has none."""
        missing = [program for program in self.programs if not (pathlib.Path(directory) / program).is_file()]
        if missing:
            targets = " ".join(pathlib.PurePath(program).name for program in missing)
            several = len(missing) > 1
            self.error(f"{option} {directory} has no {', '.join(missing)}: run scripts/test, which builds "
                       f"{'them' if several else 'it'} in build/, or build the CMake target{'s' * several} {targets}")

    def check_modules(self, *modules: str) -> None:
        """Ends the script in one line unless this Python can import
        `modules`, those of the processes it starts too: the system's
        python3, which the shebang finds first, has none of the project's.
        Each is imported, so what it imports is checked as well."""
        for module in modules:
            try:
                importlib.import_module(module)
            except ModuleNotFoundError as error:
                self.exit(1, f"{self.prog}: {sys.executable} has no module named {error.name!r}: run the benchmarks with "
                             f"the project's .venv/bin/python, after scripts/setup and "
                             f"`.venv/bin/python -m pip install .` (see README.md)\n")

    def add_cpus(self, pinned: str) -> None:
        """--cpus, the CPUs that `pinned` are pinned to; `cpus` reads it."""
        self.add_argument("--cpus", type=cpu_list,
                          help=f"CPUs {pinned} are pinned to, as 4-7 or 0,2 (default: the upper half of those this "
                               "process may use, all of them when fewer than 4)")

    def cpus(self, given: set[int] | None) -> set[int]:
        """The CPUs --cpus gave, refused in one line unless this process may
        use them all. By default the upper half of those it may use, leaving
        the lower half to other work; all of them when there are fewer than 4."""
        usable = os.sched_getaffinity(0)
        if given is None:
            ordered = sorted(usable)
            return set(ordered[len(ordered) // 2 :] if len(ordered) >= 4 else ordered)
        if not given <= usable:
            self.error(f"argument --cpus: CPUs among {','.join(map(str, sorted(usable)))}, "
                       f"not {','.join(map(str, sorted(given)))}")
        return given


# Whether `start` is starting a child, and whether a signal that stops the
# script came meanwhile: it is raised once the child is in the caller's hands.
_starting = False
_held = False


def start(into: list[subprocess.Popen], *args, **kwargs) -> subprocess.Popen:
    """subprocess.Popen(*args, **kwargs), put in `into` before the interrupt
    of a signal that stops the script can come: one that comes while the
    child starts is raised once it is there. Interrupted after its fork,
    Popen would lose the child, and the finally block that stops what is in
    `into` would miss it. Called from the main thread, where the signal
    handlers run."""
    global _starting, _held
    _starting = True
    try:
        into.append(subprocess.Popen(*args, **kwargs))
    finally:
        _starting = False
        if _held:
            _held = False
            raise KeyboardInterrupt
    return into[-1]


@contextlib.contextmanager
def running(*args, **kwargs) -> Iterator[subprocess.Popen]:
    """subprocess.Popen(*args, **kwargs) for the block, killed at its end if
    it is still running, however the block ends."""
    started: list[subprocess.Popen] = []
    try:
        yield start(started, *args, **kwargs)
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


@contextlib.contextmanager
def stopping_on_signals(prog: str) -> Iterator[None]:
    """Runs the block with Ctrl-C, SIGTERM and SIGHUP raising a
    KeyboardInterrupt where the script is, so that its finally blocks stop
    what it started, and the signals after the first ignored while they do;
    then ends it in one line with 128 + the signal's number, 130 for Ctrl-C,
    as a shell reports a program that a signal ended. The interrupt is raised
    inside a running event loop too: asyncio.run's own Ctrl-C only cancels
    the main task, which a wait_for finishing at that moment lets go on. A
    SIGINT ignored, as in a background job, stays ignored."""
    received: signal.Signals | None = None
    again = False  # the interrupt was lost: raise it once more
    stopping = [signum for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                if signal.getsignal(signum) != signal.SIG_IGN]

    def stop(signum: int, frame) -> None:
        global _held
        nonlocal received, again
        if received is not None and not again:
            return  # a second signal while the first is dealt with
        received = received or signal.Signals(signum)
        again = False
        if _starting:
            _held = True
            return
        raise KeyboardInterrupt

    # An interrupt raised while a finalizer (__del__) runs is only printed
    # ("Exception ignored in ...") and the script would go on; it is raised
    # again where the script is, once this hook, still in the finalizer's
    # wake, has returned.
    unraisable = sys.unraisablehook

    def lost(info) -> None:
        nonlocal again
        if received is not None and issubclass(info.exc_type, KeyboardInterrupt):
            again = True
            threading.Timer(0.01, _thread.interrupt_main, (received,)).start()
            return
        unraisable(info)

    sys.unraisablehook = lost
    for signum in stopping:
        signal.signal(signum, stop)
    try:
        yield
    except KeyboardInterrupt:
        # What the script's finally blocks could not reach: a child not
        # started with `start` whose start the interrupt cut short (Popen had
        # forked, but its caller never got it back to stop), and what that
        # child started.
        for pid in descendants(os.getpid()):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        print(f"{prog}: stopped by {(received or signal.SIGINT).name}", file=sys.stderr, flush=True)
        with contextlib.suppress(OSError):
            sys.stdout.flush()
        # Without the interpreter's end: what it started is stopped, and the
        # finalizers of what the interrupt left half made (an event loop
        # asyncio.run had begun) would only add noise.
        os._exit(128 + (received or signal.SIGINT))


def descendants(pid: int) -> list[int]:
    """The processes below `pid`, children and theirs, read from /proc."""
    children: dict[int, list[int]] = {}
    for entry in pathlib.Path("/proc").iterdir():
        with contextlib.suppress(OSError, ValueError):
            stat = (entry / "stat").read_text()
            # The fields after the command's name, which may hold anything, ")" too.
            children.setdefault(int(stat[stat.rindex(")") + 2 :].split()[1]), []).append(int(entry.name))
    found, todo = [], list(children.get(pid, []))
    while todo:
        child = todo.pop()
        found.append(child)
        todo += children.get(child, [])
    return found


def cpu_list(text: str) -> set[int]:
    """CPUs given as 4-7 or 0,2."""
    cpus = set()
    try:
        for part in text.split(","):
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
    except ValueError:
        cpus = set()
    if not cpus:
        raise argparse.ArgumentTypeError(f"CPUs as 4-7 or 0,2, not {text!r}")
    return cpus


def above(least: int):
    """The type of a whole number above `least`; 0 and up for any `least`
    below 0."""
    wanted = f"a whole number above {least}" if least >= 0 else "a whole number of 0 or more"

    def whole(text: str) -> int:
        if not (text.isascii() and text.isdigit()) or int(text) <= least:
            raise argparse.ArgumentTypeError(f"{wanted}, not {text!r}")
        return int(text)

    return whole


def finite(text: str, allowed, wanted: str) -> float:
    """`text` as a finite number for which allowed(number) holds."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and allowed(value)):
        raise argparse.ArgumentTypeError(f"{wanted}, not {text!r}")
    return value


def positive(text: str) -> float:
    """The type of a finite number above 0."""
    return finite(text, lambda value: value > 0, "a number above 0")


def not_negative(text: str) -> float:
    """The type of a finite number of 0 or more."""
    return finite(text, lambda value: value >= 0, "a number of 0 or more")

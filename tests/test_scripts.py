"""The scripts and benchmarks met on first use: each answers --help with its
usage and refuses what it does not take with one line, before any set-up or
build (the Python ones with the standard library alone), and on a machine
with no Python at all still answers --help and otherwise refuses in one line
that names it and the README's section on getting one; the local room
server says in one line why it cannot serve, leaves nothing behind when
stopped by SIGTERM or SIGHUP or when its stdout has no reader left, takes no
new connection while it stops, and reports a client's control stream once,
however long it goes on; the demo speaks whatever text it is given and
refuses, before its build, text with nothing to speak, and demos run at once
install the module one at a time and only when its build changed; a
benchmark fails saying why on what it cannot measure, at the first failure
and without hanging, runs for a baseline only what its program can, stops
what it started when a signal stops it, and, run by a Python without its
modules, says how to run it; the model converter names a path it cannot
use; the tests that interrupt a child pass when the test run itself was
started with SIGINT ignored, as a shell starts a background job."""

import contextlib
import importlib.util
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import sysconfig
import threading
import time
import types
from collections.abc import Iterator

import msgpack
import pytest
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnection
from aioquic.quic.events import ConnectionTerminated, HandshakeCompleted
from apt_sandbox import as_root, in_namespace, repository, source, unreachable  # noqa: F401
from conftest import SIGNALS_DEFAULT, find_probe
from room_server.api_fixtures import api_server, api_servers  # noqa: F401
from room_server.fixtures import room_servers  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = ["setup", "test", "fuzz", "pytest-sanitized", "room-server", "debian-root"]
BENCH_SCRIPTS = sorted(f"bench/{path.name}" for path in (ROOT / "bench").glob("*_bench.py"))


def bench_module(name: str) -> types.ModuleType:
    spec = importlib.util.spec_from_file_location(f"bench_{name}", ROOT / "bench" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


descendants = bench_module("arguments").descendants


def script(name: str, *args: str) -> subprocess.CompletedProcess:
    # A script that does not know --help starts its whole job: the timeout
    # ends that as a failure.
    return subprocess.run([str(ROOT / "scripts" / name), *args], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", SCRIPTS)
def test_help_shows_the_usage(name):
    run = script(name, "--help")
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    assert run.stdout.startswith(f"usage: scripts/{name}"), run.stdout


def bare_python(program: str, *args: str) -> subprocess.CompletedProcess:
    """`program` of this tree run with -I -S: no site-packages, as a fresh
    machine's python3 has no numpy, aioquic or ravo_voice."""
    return subprocess.run([sys.executable, "-I", "-S", str(ROOT / program), *args], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("program, name", [("scripts/voice_call.py", "scripts/demo"),
                                           ("scripts/room_server.py", "scripts/room-server"),
                                           *((script, script) for script in BENCH_SCRIPTS)])
def test_the_python_scripts_answer_help_and_refuse_with_the_standard_library_alone(program, name):
    usage = bare_python(program, "--help")
    assert (usage.returncode, usage.stderr) == (0, ""), usage.stderr
    assert usage.stdout.startswith(f"usage: {name} "), usage.stdout
    # Each option it lists says what it is: its text follows on its line or the next.
    lines = usage.stdout.splitlines()
    assert [line for line, after in zip(lines, lines[1:] + [""])
            if line.startswith("  -") and "  " not in line.strip() and not after.startswith("   ")] == []
    refused = bare_python(program, "--bogus")
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        2, "", f"{name}: unrecognized arguments: --bogus (--help lists the options)\n")


@pytest.mark.parametrize(
    "script, args, message",
    [
        ("transport_bench.py", ["--rounds", "0"], "argument --rounds: a whole number above 0, not '0'"),
        ("transport_bench.py", ["--seconds", "-1"], "argument --seconds: a number above 0, not '-1'"),
        ("transport_bench.py", ["--runs", "saturate,flood"],
         "argument --runs: runs named from send,receive,blocked,saturate,drain, not 'saturate,flood'"),
        ("transport_bench.py", ["--drain-count", "0"], "argument --drain-count: a whole number above 0, not '0'"),
        # Its first join of each kind is left out of the figures.
        ("join_bench.py", ["--joins", "1"], "argument --joins: a whole number above 1, not '1'"),
        ("audio_python_bench.py", ["--rounds", "many"], "argument --rounds: a whole number above 0, not 'many'"),
        ("rooms_bench.py", ["--rate", "nan"], "argument --rate: a number above 0, not 'nan'"),
        ("speech_enhancer_bench.py", ["--repeats", "0"], "argument --repeats: a whole number above 0, not '0'"),
        ("speech_networks_bench.py", ["--frames", "1e3"], "argument --frames: a whole number above 0, not '1e3'"),
        ("stall_bench.py", ["--cpus", "4-x"], "argument --cpus: CPUs as 4-7 or 0,2, not '4-x'"),
        ("stall_bench.py", ["--cpus", "0,100000"],
         f"argument --cpus: CPUs among {','.join(map(str, sorted(os.sched_getaffinity(0))))}, not 0,100000"),
        ("transport_bench.py", ["--cpus", "0,100000"],
         f"argument --cpus: CPUs among {','.join(map(str, sorted(os.sched_getaffinity(0))))}, not 0,100000"),
        ("stall_bench.py", ["--hold", "nan"], "argument --hold: a number of 0 or more, not 'nan'"),
        ("stall_bench.py", ["--hold", "-1"], "argument --hold: a number of 0 or more, not '-1'"),
        ("stall_bench.py", ["--churners", "-5"], "argument --churners: a whole number of 0 or more, not '-5'"),
        # What to build, rather than a traceback, in a clone with no build.
        ("transport_bench.py", ["--build", "/nonexistent"],
         "--build /nonexistent has no bench/bench_transport: run scripts/test, which builds it in build/, "
         "or build the CMake target bench_transport"),
        ("join_bench.py", ["--build", "/nonexistent"],
         "--build /nonexistent has no room_join_probe, token_probe: run scripts/test, which builds them in build/, "
         "or build the CMake targets room_join_probe token_probe"),
        ("audio_python_bench.py", ["--build", "/nonexistent"],
         "--build /nonexistent has no bench_audio_engine_alone: run scripts/test, which builds it in build/, "
         "or build the CMake target bench_audio_engine_alone"),
        ("speech_enhancer_bench.py", ["--build", "/nonexistent"],
         "--build /nonexistent has no bench/bench_speech_enhancer: run scripts/test, which builds it in build/, "
         "or build the CMake target bench_speech_enhancer"),
        ("speech_networks_bench.py", ["--build", "/nonexistent"],
         "--build /nonexistent has no bench/bench_speech_networks: run scripts/test, which builds it in build/, "
         "or build the CMake target bench_speech_networks"),
        ("voice_call_bench.py", ["--text", " "], "--text is empty: the speaker has nothing to say"),
    ],
)
def test_a_benchmark_script_refuses_a_value_it_cannot_use_in_one_line(script, args, message):
    run = bare_python(f"bench/{script}", *args)
    assert (run.returncode, run.stdout, run.stderr) == (
        2, "", f"bench/{script}: {message} (--help lists the options)\n")


def test_the_voice_call_benchmark_refuses_text_with_nothing_to_speak_before_the_call():
    run = subprocess.run([sys.executable, str(ROOT / "bench" / "voice_call_bench.py"), "--text", "..."],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (
        2, "", "bench/voice_call_bench.py: --text '...' has nothing to speak: espeak-ng makes only silence of it "
               "(--help lists the options)\n")


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("setup", ["--bogus"], "scripts/setup: unknown argument '--bogus' (--help shows the usage)"),
        ("test", ["--bogus"], "scripts/test: unknown argument '--bogus' (--help shows the usage)"),
        ("test", ["--no-sanitizers", "--bogus"], "scripts/test: unknown argument '--bogus' (--help shows the usage)"),
        ("fuzz", ["--bogus"], "scripts/fuzz: SECONDS must be a whole number above 0, not '--bogus' (--help shows the usage)"),
        ("fuzz", ["0"], "scripts/fuzz: SECONDS must be a whole number above 0, not '0' (--help shows the usage)"),
        ("room-server", ["--bogus"], "scripts/room-server: unrecognized arguments: --bogus (--help lists the options)"),
        ("room-server", ["--port", "70000"],
         "scripts/room-server: argument --port: a port is a number from 0 to 65535, not '70000' "
         "(--help lists the options)"),
    ],
    ids=["setup", "test", "test-second", "fuzz-word", "fuzz-zero", "room-server", "room-server-port"],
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


@pytest.mark.parametrize("start, tests", [
    # A non-interactive shell starts `... &` with SIGINT ignored.
    ('"$@" & wait $!', ["tests/test_voice_call.py::test_a_signal_ends_the_call_with_one_line_and_stops_the_room_server"
                        "[ctrl-c]"]),
    # nohup starts it with SIGHUP ignored: a benchmark, the room server and the
    # demo keep it so.
    ('nohup "$@"', ["tests/test_scripts.py::test_a_benchmark_stopped_by_a_signal_stops_what_it_started_and_says_so_"
                    "in_one_line[transport-sighup]",
                    "tests/test_scripts.py::test_a_signal_stops_the_room_server_and_removes_its_certificates[sighup]",
                    "tests/test_voice_call.py::test_a_signal_ends_the_call_with_one_line_and_stops_the_room_server"
                    "[sighup]"]),
], ids=["background", "nohup"])
def test_tests_that_signal_a_child_pass_in_a_run_that_ignores_the_signal(start, tests):
    run = subprocess.run(["bash", "-c", start, "bash", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          *tests], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-3000:]


BENCH_PROGRAMS = ["bench_h3", "bench_audio_effects", "bench_crypto", "bench_audio_codec", "bench_audio_engine_alone",
                  "bench_wire", "bench_transport", "bench_speech_networks", "bench_speech_enhancer"]


def bench_program(name: str, *args: str) -> subprocess.CompletedProcess:
    # One that does not know --help runs its whole benchmark: the timeout
    # ends that as a failure.
    return subprocess.run([str(find_probe(f"bench/{name}")), *args], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", BENCH_PROGRAMS)
def test_the_benchmark_programs_answer_help_and_refuse_an_unknown_argument(name):
    usage = bench_program(name, "--help")
    assert (usage.returncode, usage.stderr) == (0, ""), usage.stderr
    synopsis = usage.stdout.splitlines()[0]
    assert synopsis.startswith(f"usage: {name}"), usage.stdout
    refused = bench_program(name, "--bogus")
    none = "it takes none; " if synopsis == f"usage: {name}" else ""
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        2, "", f"{name}: unknown argument '--bogus' ({none}--help shows the usage)\n")


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("bench_transport", ["--mode", "send"], "--url is missing"),
        ("bench_transport", ["--url", "https://127.0.0.1:9/bench", "--mode"], "--mode needs a value"),
        ("bench_transport", ["--url", "https://127.0.0.1:9/bench", "--mode", "send", "--rooms", "0"],
         "--rooms must be a whole number above 0, not '0'"),
        ("bench_transport", ["--url", "https://127.0.0.1:9/bench", "--mode", "send", "--rate", "fast"],
         "--rate must be a number above 0, not 'fast'"),
        # Not a certificate that fails the handshake later.
        ("bench_transport", ["--ca", "/nonexistent/ca.pem", "--url", "https://127.0.0.1:9/bench", "--mode", "send"],
         "--ca '/nonexistent/ca.pem' cannot be read: No such file or directory"),
        ("bench_speech_networks", ["many"], "FRAMES must be a whole number above 0, not 'many'"),
        ("bench_speech_enhancer", [], "INPUT.f32 is missing"),
        ("bench_speech_enhancer", ["input.f32", "0"], "REPEATS must be a whole number above 0, not '0'"),
        ("bench_audio_engine_alone", ["samples.f32", "more.f32"], "unknown argument 'more.f32'"),
    ],
)
def test_a_benchmark_program_refuses_a_value_it_cannot_use_in_one_line(name, args, message):
    run = bench_program(name, *args)
    assert (run.returncode, run.stdout, run.stderr) == (2, "", f"{name}: {message} (--help shows the usage)\n")


@pytest.mark.parametrize("name, make, message", [
    ("bench_speech_enhancer", None, "cannot read '{path}': No such file or directory"),
    ("bench_speech_enhancer", b"\0" * 4 * 100, "'{path}' holds 100 samples, fewer than one hop (480)"),
    ("bench_speech_enhancer", pathlib.Path.mkdir, "cannot read '{path}': Is a directory"),
    ("bench_audio_engine_alone", None, "cannot read '{path}': No such file or directory"),
    ("bench_audio_engine_alone", b"", "'{path}' holds 0 samples, fewer than one block (960)"),
    ("bench_audio_engine_alone", b"\0" * 4 * 959, "'{path}' holds 959 samples, fewer than one block (960)"),
    ("bench_audio_engine_alone", pathlib.Path.mkdir, "cannot read '{path}': Is a directory"),
], ids=["enhancer-missing", "enhancer-short", "enhancer-directory", "engine-missing", "engine-empty", "engine-short",
        "engine-directory"])
def test_a_benchmark_program_fails_on_input_it_cannot_time_in_one_line(tmp_path, name, make, message):
    # `make` is the file's bytes, or what makes the path.
    path = tmp_path / "input.f32"
    if isinstance(make, bytes):
        path.write_bytes(make)
    elif make:
        make(path)
    run = bench_program(name, str(path))
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"{name}: {message.format(path=path)}\n")


def test_the_stall_benchmark_fails_when_its_runs_fail():
    # Nothing answers on the port it is given: each join fails.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        run = subprocess.run([sys.executable, str(ROOT / "bench" / "stall_bench.py"), "--processes", "1",
                              "--rounds", "1", "--cpus", ",".join(map(str, os.sched_getaffinity(0))),
                              "--server", f"127.0.0.1:{silent.getsockname()[1]}"],
                             capture_output=True, text=True, timeout=300)
    assert (run.returncode, "round 1 run 1: FAILED" in run.stdout) == (1, True), run.stdout
    assert re.fullmatch(r"bench/stall_bench\.py: 1 of 1 runs failed, the first with .+\n", run.stderr), run.stderr


@pytest.mark.parametrize("script, takes_build, lacking, module", [
    # A python3 with no site-packages, as the system's has none of the project's.
    ("audio_python_bench.py", True, "everything", "ravo_voice"),
    ("join_bench.py", True, "everything", "pytest"),
    ("rooms_bench.py", False, "everything", "ravo_voice"),
    ("speech_enhancer_bench.py", True, "everything", "numpy"),
    ("speech_networks_bench.py", True, "everything", "numpy"),
    ("stall_bench.py", False, "everything", "ravo_voice"),
    ("transport_bench.py", True, "everything", "aioquic"),
    ("voice_call_bench.py", False, "everything", "ravo_voice"),
    # One with the script's own modules, but not one that the room server
    # it starts, or that server's gateway, imports.
    ("join_bench.py", True, "aioquic", "aioquic"),
    ("join_bench.py", True, "jwt", "jwt"),
    ("rooms_bench.py", False, "aioquic", "aioquic"),
    ("transport_bench.py", True, "msgpack", "msgpack"),
    ("voice_call_bench.py", False, "aioquic", "aioquic"),
])
def test_a_benchmark_run_by_a_python_without_its_modules_says_how_to_run_it(tmp_path, script, takes_build, lacking,
                                                                            module):
    # Run as the README writes it, by its shebang, with a python3 first on
    # PATH: a venv, whose python the children a benchmark starts run too,
    # with no site-packages or with this one's less the module `lacking`;
    # and a build with every program the benchmarks look for.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    if lacking != "everything":
        site = tmp_path / "site-packages"
        site.mkdir()
        for entry in pathlib.Path(sysconfig.get_paths()["purelib"]).iterdir():
            if entry.name.split("-")[0] != lacking:  # the package, and its dist-info
                (site / entry.name).symlink_to(entry)
        (next(venv.glob("lib/python3*/site-packages")) / "site.pth").write_text(f"{site}\n")
    python = venv / "bin" / "python3"
    build = tmp_path / "build"
    for program in ("bench/bench_transport", "bench/bench_speech_enhancer", "bench/bench_speech_networks",
                    "room_join_probe", "token_probe", "bench_audio_engine_alone"):
        (build / program).parent.mkdir(parents=True, exist_ok=True)
        (build / program).touch()
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    run = subprocess.run([str(ROOT / "bench" / script), *(["--build", str(build)] * takes_build)],
                         capture_output=True, text=True, timeout=60,
                         env={**env, "PATH": f"{python.parent}:{os.environ['PATH']}"})
    assert (run.returncode, run.stdout, run.stderr) == (
        1, "", f"bench/{script}: {python} has no module named '{module}': run the benchmarks with the "
               "project's .venv/bin/python, after scripts/setup and `.venv/bin/python -m pip install .` "
               "(see README.md)\n")


def command_line(pid: int) -> str:
    """The command line of a running process; "" once it has ended, as for
    a zombie waiting for its reaper."""
    with contextlib.suppress(OSError):
        return (pathlib.Path("/proc") / str(pid) / "cmdline").read_bytes().replace(b"\0", b" ").decode()
    return ""


def serving(pid: int) -> bool:
    """Whether `pid` has a socket open, as a room server that listens."""
    with contextlib.suppress(OSError):
        return any(os.readlink(fd).startswith("socket:") for fd in (pathlib.Path("/proc") / str(pid) / "fd").iterdir())
    return False


@pytest.mark.parametrize("script, args, signum", [
    # A client that never reports, as one in the middle of a run.
    ("transport_bench.py", ["--build", "{sleeper}"], signal.SIGTERM),
    ("transport_bench.py", ["--build", "{sleeper}"], signal.SIGHUP),
    ("rooms_bench.py", ["--seconds", "600"], signal.SIGTERM),
    ("rooms_bench.py", ["--seconds", "600"], signal.SIGINT),
    ("join_bench.py", ["--build", "{build}", "--joins", "100000"], signal.SIGTERM),
    # Its runs are in sessions of their own, beyond the reach of a terminal's Ctrl-C.
    ("stall_bench.py", ["--processes", "2", "--rounds", "1", "--cpus", "{cpus}"], signal.SIGINT),
    ("stall_bench.py", ["--processes", "2", "--rounds", "1", "--cpus", "{cpus}"], signal.SIGTERM),
], ids=["transport-sigterm", "transport-sighup", "rooms-sigterm", "rooms-ctrl-c", "join-sigterm", "stall-ctrl-c",
        "stall-sigterm"])
def test_a_benchmark_stopped_by_a_signal_stops_what_it_started_and_says_so_in_one_line(tmp_path, script, args,
                                                                                       signum):
    sleeper = tmp_path / "sleeper"
    (sleeper / "bench").mkdir(parents=True)
    (sleeper / "bench" / "bench_transport").write_text("#!/bin/sh\nexec sleep 600\n")
    (sleeper / "bench" / "bench_transport").chmod(0o755)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    values = {"sleeper": sleeper, "cpus": ",".join(map(str, os.sched_getaffinity(0))),
              "build": find_probe("room_join_probe").parent}
    bench = subprocess.Popen([*SIGNALS_DEFAULT, sys.executable, str(ROOT / "bench" / script),
                              *(arg.format(**values) for arg in args)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "TMPDIR": str(temporary)})
    seen: dict[int, str] = {}
    try:
        # Once a room server listens, with whatever else has started by then.
        deadline = time.monotonic() + 60
        while not any("/room_server/" in line and serving(pid) for pid, line in seen.items()):
            assert bench.poll() is None and time.monotonic() < deadline, bench.stderr.read()
            time.sleep(0.1)
            seen.update((pid, command_line(pid)) for pid in descendants(bench.pid))
        bench.send_signal(signum)
        _, err = bench.communicate(timeout=60)
        assert [line for pid, line in seen.items() if line and command_line(pid) == line] == [], err
        assert list(temporary.iterdir()) == []
        assert (bench.returncode, err) == (128 + signum, f"bench/{script}: stopped by {signum.name}\n")
    finally:
        bench.kill()
        for pid in seen:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def test_a_child_whose_start_a_signal_cut_short_is_stopped_too():
    # Popen has forked when the interrupt comes, and its caller never holds
    # the child to stop it: as here, where the script keeps no hold of it.
    # Its stderr is ours, so a child left running would keep this pipe open.
    program = (
        "import os, signal, subprocess, sys, time\n"
        f"sys.path.insert(0, {str(ROOT / 'bench')!r})\n"
        "from arguments import stopping_on_signals\n"
        "with stopping_on_signals('bench/x.py'):\n"
        "    subprocess.Popen(['sh', '-c', 'sleep 600 & exec sleep 600'])\n"
        "    print(flush=True)\n"
        "    time.sleep(600)\n"
    )
    script = subprocess.Popen([*SIGNALS_DEFAULT, sys.executable, "-c", program], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        script.stdout.readline()
        deadline = time.monotonic() + 60
        while len(started := descendants(script.pid)) < 2:  # the shell's sleep as well
            assert time.monotonic() < deadline, started
            time.sleep(0.05)
        script.send_signal(signal.SIGTERM)
        _, err = script.communicate(timeout=60)
    finally:
        script.kill()
    assert (script.returncode, err) == (128 + signal.SIGTERM, "bench/x.py: stopped by SIGTERM\n")
    assert [pid for pid in started if command_line(pid)] == []


def test_a_signal_that_comes_while_start_starts_a_child_is_raised_once_the_child_is_in_hand():
    # The child signals the script from between fork and exec, where Popen
    # waits for it: the interrupt must not come before the child is listed
    # for the finally block that stops it.
    program = (
        "import os, signal, sys, time\n"
        f"sys.path.insert(0, {str(ROOT / 'bench')!r})\n"
        "from arguments import start, stopping_on_signals\n"
        "def signal_the_script():\n"
        "    os.kill(os.getppid(), signal.SIGTERM)\n"
        "    time.sleep(0.5)\n"
        "with stopping_on_signals('bench/x.py'):\n"
        "    started = []\n"
        "    try:\n"
        "        start(started, ['sleep', '600'], preexec_fn=signal_the_script)\n"
        "        print('went on', flush=True)\n"
        "    finally:\n"
        "        print(f'stopping {len(started)}', flush=True)\n"
        "        for proc in started:\n"
        "            proc.kill()\n"
    )
    done = subprocess.run([*SIGNALS_DEFAULT, sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (128 + signal.SIGTERM, "stopping 1\n",
                                                           "bench/x.py: stopped by SIGTERM\n")


def test_a_signal_that_comes_while_a_finalizer_runs_still_stops_a_benchmark():
    # The interrupt raised inside __del__ is only printed by the interpreter;
    # were it lost, the script would go on to its end.
    program = (
        "import os, signal, sys, time\n"
        f"sys.path.insert(0, {str(ROOT / 'bench')!r})\n"
        "from arguments import stopping_on_signals\n"
        "class Finalized:\n"
        "    def __del__(self):\n"
        "        os.kill(os.getpid(), signal.SIGTERM)\n"
        "        time.sleep(0.2)\n"
        "with stopping_on_signals('bench/x.py'):\n"
        "    Finalized()\n"
        "    time.sleep(0.5)\n"
        "    print('went on', flush=True)\n"
    )
    done = subprocess.run([*SIGNALS_DEFAULT, sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (128 + signal.SIGTERM, "", "bench/x.py: stopped by SIGTERM\n")


def test_the_stall_benchmark_runs_on_the_cpus_of_a_small_machine_by_default():
    # Not CPUs 4-7, which a machine of two has not.
    cpus = sorted(os.sched_getaffinity(0))[:2]
    bench = subprocess.Popen([*SIGNALS_DEFAULT, "taskset", "-c", ",".join(map(str, cpus)), sys.executable,
                              str(ROOT / "bench" / "stall_bench.py"), "--processes", "1", "--rounds", "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = bench.stdout.readline()
        bench.send_signal(signal.SIGTERM)
        _, err = bench.communicate(timeout=60)
    finally:
        bench.kill()
    assert line.startswith(f"1 processes x 1 rounds on CPUs {cpus}, "), err
    assert (bench.returncode, err) == (128 + signal.SIGTERM, "bench/stall_bench.py: stopped by SIGTERM\n")


def test_the_voice_call_benchmark_times_packets_that_the_last_pop_left_unplayed():
    # On a loaded machine more packets can arrive than the listener has
    # played by its last pop.
    bench = bench_module("voice_call_bench")

    def datagram(seq: int) -> bytes:
        return b"\0" + b"".join(msgpack.packb(item) for item in (1, 7, [], {1: seq, 2: seq * 960, 4: b""}))

    # Blocks end every 20 ms from `start` and pops fall due 10 ms after each;
    # each packet leaves 5 ms after its block's end and takes 10 ms.
    start = 100.0
    sent = [(start + 0.02 * (n + 1) + 0.005, datagram(n)) for n in range(3)]
    speaker = types.SimpleNamespace(sent=sent)
    listener = types.SimpleNamespace(received=[(at + 0.010, data) for at, data in sent],
                                     played_packets=[None, None, 0, 1])
    times = bench.packet_times(speaker, listener, start)
    assert times["encoder"] == pytest.approx([0.005] * 3)
    assert times["network"] == pytest.approx([0.010] * 3)
    # The third packet came at 75 ms, after the last pop (70 ms).
    assert times["jitter buffer"] == pytest.approx([0.015] * 2)


@pytest.mark.parametrize("args, message", [
    (["{tmp}/nosuch", "{tmp}/model.tar.gz"], "cannot read {tmp}/nosuch/enc.onnx: No such file or directory"),
    (["{source}", "{tmp}/model.tar.gz", "--check"], "cannot read {tmp}/model.tar.gz: No such file or directory"),
    (["{source}", "{tmp}/file/model.tar.gz"], "cannot write {tmp}/file/model.tar.gz: Not a directory"),
], ids=["source", "check", "write"])
def test_the_model_converter_names_a_path_it_cannot_use_in_one_line(tmp_path, args, message):
    (tmp_path / "file").touch()
    paths = {"tmp": tmp_path, "source": ROOT / "audio" / "speech_enhancement" / "data" / "source"}
    run = subprocess.run([sys.executable, str(ROOT / "audio" / "speech_enhancement" / "tools" / "convert_model.py"),
                          *(arg.format(**paths) for arg in args)], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"convert_model: {message.format(**paths)}\n")


@contextlib.contextmanager
def bench_transport(server, mode: str, *args: str) -> Iterator[subprocess.Popen]:
    bench = subprocess.Popen([str(find_probe("bench/bench_transport")), "--ca", server.ca,
                              "--url", server.url(host="127.0.0.1", path="/bench"), "--mode", mode, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield bench
    finally:
        bench.kill()
        bench.wait()


def test_bench_transport_reports_the_first_session_that_fails_as_it_fails(room_servers):
    # No CONNECT is answered until the newest connection's is refused; the
    # sessions opened before it would wait for the idle timeout.
    server = room_servers("--connect-status", "hold")
    with bench_transport(server, "send", "--rooms", "10") as bench:
        for _ in range(10):
            server.wait_event("connect")
        server.send(cmd="answer_connect", status="404")
        out, err = bench.communicate(timeout=120)
    assert (bench.returncode, out, err) == (1, '{"error":"\\"404\\""}\n', "")


def test_bench_transport_gives_up_on_a_first_datagram_that_never_comes(room_servers):
    # The server is never told to send.
    server = room_servers()
    with bench_transport(server, "drain", "--count", "10") as bench:
        out, err = bench.communicate(timeout=120)
    assert (bench.returncode, out, err) == (1, '{"event":"ready"}\n{"error":"no datagram came in 30 s"}\n', "")


def test_the_transport_benchmark_stops_at_the_first_failed_run_in_one_line(tmp_path):
    client = tmp_path / "bench" / "bench_transport"
    client.parent.mkdir()
    client.write_text('#!/bin/sh\necho \'{"error": "no session"}\'\n')
    client.chmod(0o755)
    run = subprocess.run([sys.executable, str(ROOT / "bench" / "transport_bench.py"), "--build", str(tmp_path)],
                         capture_output=True, text=True, timeout=120, env={**os.environ, "TMPDIR": str(tmp_path)})
    assert (run.returncode, run.stdout, run.stderr) == (
        1, "", f"bench/transport_bench.py: the send run of ours failed: {client}: no session\n")
    # The room server's directory, with its key, went with it.
    assert not list(tmp_path.glob("transport_bench_*"))


def fake_bench_transport(build: pathlib.Path, blocked: bool) -> None:
    """A bench_transport in `build` that reports the same figures for every
    run, and adds the CPUs it may use to `build`/cpus; one without `blocked`
    is of a build from before --blocked-stream, and refuses it as that build
    did."""
    program = build / "bench" / "bench_transport"
    program.parent.mkdir(parents=True)
    result = {"datagrams": 100, "packets": 100, "seconds": 1.0, "cpu_seconds": 0.01, "system_seconds": 0.0,
              "wakeups": 10, "sent_packets": 50, "sent_bytes": 2000}
    program.write_text(f"""#!/bin/sh
case " $* " in
*" --help "*) echo "usage: bench_transport --ca FILE --url URL --mode MODE{' [--blocked-stream BYTES]' * blocked}"
              exit 0 ;;
*" --blocked-stream "*) {'' if blocked else "echo 'bench_transport: unknown argument' >&2; exit 2"} ;;
esac
grep Cpus_allowed_list /proc/$$/status >>{build}/cpus
case " $* " in *" receive "*|*" drain "*) echo '{{"event": "ready"}}' ;; esac
echo '{json.dumps(result)}'
""")
    program.chmod(0o755)


def test_the_transport_benchmark_runs_for_a_baseline_only_what_its_program_can(tmp_path):
    ours, before = tmp_path / "ours", tmp_path / "before"
    fake_bench_transport(ours, blocked=True)
    fake_bench_transport(before, blocked=False)
    run = subprocess.run([sys.executable, str(ROOT / "bench" / "transport_bench.py"), "--build", str(ours),
                          "--baseline", str(before), "--rounds", "1", "--seconds", "0.2", "--rooms", "2"],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    lines = run.stdout.splitlines()
    assert ("receive   packets sent per datagram received without / with a stream blocked by flow control: "
            "ours 0.50 / 0.50") in lines
    assert f"before ({before}) lacks the blocked run (its bench_transport has no --blocked-stream)" in lines


def test_the_transport_benchmark_runs_on_the_cpus_given_and_writes_its_figures_to_json_only_when_asked(tmp_path):
    fake_bench_transport(tmp_path, blocked=True)
    cpu = max(os.sched_getaffinity(0))
    figures = tmp_path / "figures.json"
    run = subprocess.run([sys.executable, str(ROOT / "bench" / "transport_bench.py"), "--build", str(tmp_path),
                          "--rounds", "1", "--seconds", "0.2", "--rooms", "2", "--cpus", str(cpu), "--json",
                          str(figures)], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"clients and server on CPUs [{cpu}]" and not [line for line in lines if "{" in line]
    assert set((tmp_path / "cpus").read_text().splitlines()) == {f"Cpus_allowed_list:\t{cpu}"}
    assert sorted(json.loads(figures.read_text())) == sorted(["send", "receive", "blocked", "saturate", "drain"])


def tree_without_set_up(tmp_path: pathlib.Path, scripts: list[str], links: list[str] = ()) -> pathlib.Path:
    """A copy of the scripts named, with the entries of this tree named in
    `links`, and a scripts/setup that says it started on stdout, as the real
    one tells its progress, and fails: what runs before the set-up and the
    build finds nothing else."""
    (tmp_path / "scripts").mkdir()
    for name in scripts:
        shutil.copy2(ROOT / "scripts" / name, tmp_path / "scripts")
    setup = tmp_path / "scripts" / "setup"
    setup.write_text("#!/bin/sh\necho 'set-up started'\nexit 1\n")
    setup.chmod(0o755)
    for name in links:
        (tmp_path / name).symlink_to(ROOT / name)
    return tmp_path


def run_in(tree: pathlib.Path, name: str, *args: str, path: str = None) -> subprocess.CompletedProcess:
    env = {**os.environ, "PATH": path} if path else None
    return subprocess.run([str(tree / "scripts" / name), *args], capture_output=True, text=True, timeout=120,
                          env=env)


@pytest.mark.parametrize(
    "name, program, refusals, taken",
    [
        ("demo", "voice_call.py", [
            (["--bogus"], "scripts/demo: unrecognized arguments: --bogus (--help lists the options)"),
            # The call's checks beyond argparse's run there too.
            (["--server", "https://example.com"],
             "scripts/demo: --server goes with --token or --authorization (--help lists the options)"),
            (["--token", "t"], "scripts/demo: --token goes with --server (--help lists the options)"),
            (["--authorization", '"t"'], "scripts/demo: --authorization goes with --server (--help lists the options)"),
            # What join_room would refuse, rather than after the set-up and the build.
            (["--server", "https://example.com", "--authorization", "not json"],
             "scripts/demo: argument --authorization: join_room's authorization JSON, not 'not json' "
             "(Expecting value: line 1 column 1 (char 0)) (--help lists the options)"),
            (["--server", "https://:443", "--token", "t"], "scripts/demo: argument --server: a gateway URL such as "
                                                           "https://gateway.example/rpc, not 'https://:443' "
                                                           "(--help lists the options)"),
            (["--server", "example.com:99999", "--token", "t"], "scripts/demo: argument --server: a gateway URL "
                                                                "such as https://gateway.example/rpc, not "
                                                                "'example.com:99999' (--help lists the options)"),
            (["--text", ""], "scripts/demo: --text is empty: the speaker has nothing to say "
                             "(--help lists the options)"),
            # Where the recordings cannot go, rather than after the whole call.
            (["--out", "/dev/null/x"], "scripts/demo: --out /dev/null/x: cannot make the directory: "
                                       "Not a directory (--help lists the options)"),
            # Even for root.
            (["--out", "/proc/sys"], "scripts/demo: --out /proc/sys: cannot write to the directory "
                                     "(--help lists the options)"),
            # Not the current directory.
            (["--out", ""], "scripts/demo: --out is empty: name a directory for the recordings "
                            "(--help lists the options)"),
        ], ["--text", "Hello."]),
        ("room-server", "room_server.py", [
            (["--bogus"], "scripts/room-server: unrecognized arguments: --bogus (--help lists the options)"),
            (["--port", "70000"], "scripts/room-server: argument --port: a port is a number from 0 to 65535, "
                                  "not '70000' (--help lists the options)"),
            (["--room="], "scripts/room-server: --room is empty: the token is for a named room "
                          "(--help lists the options)"),
        ], ["--port", "0"]),
    ],
    ids=["demo", "room-server"],
)
def test_usage_and_refusals_come_before_the_set_up(tmp_path, name, program, refusals, taken):
    tree = tree_without_set_up(tmp_path, [name, program])
    # The usage is the program's own, as it prints it when run.
    own = subprocess.run([sys.executable, str(ROOT / "scripts" / program), "--help"], capture_output=True,
                         text=True, timeout=60)
    assert own.returncode == 0 and own.stdout.startswith(f"usage: scripts/{name} "), own.stderr
    run = run_in(tree, name, "--help")
    assert (run.returncode, run.stdout, run.stderr) == (0, own.stdout, "")
    for args, message in refusals:
        run = run_in(tree, name, *args)
        assert (run.returncode, run.stdout, run.stderr) == (2, "", message + "\n"), args
    # Arguments it takes go on to the set-up, which tells its progress on
    # stderr: stdout is the program's alone.
    run = run_in(tree, name, *taken)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", "set-up started\n")


def tree_with_no_python(tmp_path: pathlib.Path) -> tuple[pathlib.Path, dict[str, str]]:
    """As on a minimal Debian 13: a copy of the scripts with the real set-up,
    and an environment whose PATH has every program of this one's but the
    Pythons."""
    tree = tmp_path / "tree"
    tree.mkdir()
    tree_without_set_up(tree, ["demo", "test", "room-server", "voice_call.py", "room_server.py", "debian.sh"])
    shutil.copy2(ROOT / "scripts" / "setup", tree / "scripts")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for directory in os.environ["PATH"].split(os.pathsep):
        for program in pathlib.Path(directory).glob("*"):
            if not program.name.startswith("python") and not (bin_dir / program.name).exists() and \
                    os.access(program, os.X_OK) and program.is_file():
                (bin_dir / program.name).symlink_to(program)
    env = {name: value for name, value in os.environ.items() if name not in ("PYTHON", "RAVO_SETUP_FOR", "COLUMNS")}
    env["PATH"] = str(bin_dir)
    return tree, env


def test_with_no_python_at_all_each_command_refuses_in_one_line_that_names_it(tmp_path):
    # The set-up's check of the Python comes before it installs anything
    # where apt has no Python 3.11 to give (Debian 13), and here, on Debian
    # 12, once it finds its packages already installed.
    tree, env = tree_with_no_python(tmp_path)
    for name in ["demo", "room-server", "test", "setup"]:
        run = subprocess.run([str(tree / "scripts" / name)], capture_output=True, text=True, timeout=120, env=env)
        assert (run.returncode, run.stderr) == (
            1, "setup: ravo_voice needs CPython 3.11, and python3.11 is not found: name one with "
               f"PYTHON=/path/to/python3.11 scripts/{name} (README.md's \"A Python 3.11 on Debian 13\" says "
               "where to get one)\n"), name
        # scripts/test names its phase first.
        assert re.fullmatch(r"== test: set-up, on .*\n" if name == "test" else "", run.stdout), run.stdout
    # The section it points to is there.
    assert "\n### A Python 3.11 on Debian 13\n" in (ROOT / "README.md").read_text()


@pytest.mark.parametrize("name, program", [("demo", "voice_call.py"), ("room-server", "room_server.py")])
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_with_no_python_at_all_help_shows_the_programs_own_usage(tmp_path, name, program, flag):
    tree, env = tree_with_no_python(tmp_path)
    own = subprocess.run([sys.executable, str(ROOT / "scripts" / program), "--help"], capture_output=True,
                         text=True, timeout=60, env={**env, "PATH": os.environ["PATH"]})
    assert own.returncode == 0 and own.stdout.startswith(f"usage: scripts/{name} "), own.stderr
    run = subprocess.run([str(tree / "scripts" / name), flag], capture_output=True, text=True, timeout=120, env=env)
    assert (run.returncode, run.stdout, run.stderr) == (0, own.stdout, "")


BOOKWORM = "VERSION_CODENAME=bookworm" in pathlib.Path("/etc/os-release").read_text().split()
SETUP_BLAMES_APT = ("setup: apt could not update its package lists (above), and none it has gives Debian 12 "
                    "(bookworm), whose backports have ngtcp2 1.11.0: mend that, then run scripts/setup again\n")


@as_root
@pytest.mark.skipif(not BOOKWORM, reason="the set-up adds Debian 12's backports on Debian 12 alone")
@pytest.mark.parametrize("sources, said", [
    ("unreachable debian", None),
    ("vendor", "setup: no apt source here gives Debian 12 (bookworm) from Debian's archive, whose backports have "
               "ngtcp2 1.11.0: add one (Suites: bookworm, or oldstable, from a Debian mirror), then run "
               "scripts/setup again\n"),
    # Debian's may be the one apt cannot reach, though the update passes it over.
    ("unreachable", SETUP_BLAMES_APT),
    ("vendor unreachable", SETUP_BLAMES_APT),
], ids=["unreachable-beside-debian", "no-debian-source", "unreachable", "another-bookworm-and-unreachable"])
def test_the_set_up_takes_debian_12s_backports_beside_a_source_apt_cannot_reach(tmp_path, unreachable, sources, said):
    uris = {"debian": repository(tmp_path / "debian", "Debian", "bookworm", "oldstable"),
            "vendor": repository(tmp_path / "vendor", "In-house", "bookworm", "bookworm"),
            "unreachable": unreachable}
    # As on a Debian 12 the set-up has not run on: no ngtcp2 of its.
    stub = tmp_path / "bin" / "dpkg-query"
    stub.parent.mkdir()
    stub.write_text('#!/bin/sh\ncase "$*" in *libngtcp2*) exit 1 ;; esac\nexec /usr/bin/dpkg-query "$@"\n')
    stub.chmod(0o755)
    out, err, written = in_namespace(
        tmp_path, f"PATH={stub.parent}:$PATH {ROOT / 'scripts' / 'setup'} --libraries",
        "".join(source(uris[name], "oldstable" if name == "debian" else "bookworm") for name in sources.split()))
    if said:
        assert (err.splitlines(keepends=True)[-1], sorted(written)) == (said, ["sources.list.d/test.sources"])
        return
    # The mirror here has no backports, which stops the set-up at the update
    # after, before it installs anything.
    assert written["sources.list.d/bookworm-backports.sources"] == (
        f"Types: deb\nURIs: {uris['debian'].rstrip('/')}\nSuites: bookworm-backports\nComponents: main\n"
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    # What apt says of the source it cannot reach is a warning alone.
    warned = [line[:2] for line in err.splitlines() if unreachable in line]
    assert warned and set(warned) == {"W:"}, err


@pytest.mark.parametrize(
    "text, code, stderr",
    [
        # Text that starts like an option is spoken all the same.
        ("--help", 1, r"voice call failed: failed to join room: .+\n"),
        ("-q", 1, r"voice call failed: failed to join room: .+\n"),
        # Punctuation alone comes out of espeak-ng as silence.
        ("...", 2, re.escape("scripts/demo: --text '...' has nothing to speak: espeak-ng makes only silence of it "
                             "(--help lists the options)\n")),
        ("?! ,;", 2, re.escape("scripts/demo: --text '?! ,;' has nothing to speak: espeak-ng makes only silence "
                               "of it (--help lists the options)\n")),
    ],
    ids=["long-option", "short-option", "dots", "punctuation"],
)
def test_the_demo_speaks_any_text_and_refuses_one_with_nothing_to_speak_before_the_call(api_server, tmp_path, text,
                                                                                        code, stderr):
    # The server's certificate, from the test CA, fails the check: a call
    # that gets as far as joining ends there at once, and no call takes
    # place to make --out for.
    out = tmp_path / "recordings"
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "voice_call.py"), f"--text={text}", "--out", str(out),
                          "--server", api_server.gateway, "--token", api_server.gateway_token(rid="call")],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (code, ""), run.stderr
    assert re.fullmatch(stderr, run.stderr), run.stderr
    assert not out.exists()


def tree_set_up(tmp_path: pathlib.Path, scripts: list[str]) -> pathlib.Path:
    """A copy of the scripts named, set up: with this .venv, the tests and a
    scripts/setup that passes. With no CMakeLists.txt, a build started
    fails."""
    tree = tree_without_set_up(tmp_path, scripts, links=["tests", "pyproject.toml"])
    (tree / "scripts" / "setup").write_text("#!/bin/sh\n")
    (tree / ".venv").symlink_to(sys.prefix)
    return tree


def test_the_demo_refuses_text_with_nothing_to_speak_before_the_build(tmp_path):
    tree = tree_set_up(tmp_path, ["demo", "voice_call.py"])
    run = run_in(tree, "demo", "--text=...")
    assert (run.returncode, run.stdout, run.stderr) == (
        2, "", "scripts/demo: --text '...' has nothing to speak: espeak-ng makes only silence of it "
               "(--help lists the options)\n")
    run = run_in(tree, "demo", "--text=Hello.")
    assert run.returncode != 0 and "CMakeLists.txt" in run.stderr, run.stderr


def test_demos_at_once_install_the_module_one_at_a_time_and_only_when_it_changed(tmp_path):
    # A tree whose set-up, build and install are stand-ins that tell their
    # progress on stdout, as the real ones do: cmake "builds" the module from
    # the file `module`, an install copies it into .venv, one at a time or it
    # fails, and the call says where it runs and with what, alone on stdout.
    (tmp_path / "tree").mkdir()
    tree = tree_without_set_up(tmp_path / "tree", ["demo"])
    (tree / "scripts" / "setup").write_text("#!/bin/sh\necho setting up\n")
    (tree / "scripts" / "voice_call.py").write_text(
        'import os, sys\nif "RAVO_CHECK_ARGUMENTS" not in os.environ:\n    print(os.getcwd(), *sys.argv[1:])\n')
    (tree / "module").write_text("one")
    site = tree / ".venv" / "lib" / "python3.11" / "site-packages"
    site.mkdir(parents=True)
    installs = tree / "installs"
    install = (f"mkdir {tree}/installing || exit 1; echo installing; sleep 1; "
               f"cp {tree}/build-demo/python/ravo_voice.x.so {site}; echo installed >>{installs}; rmdir {tree}/installing")
    for tool, body in [
        ("cmake", f'[ "$1" != --build ] || {{ echo "[1/1] building"; mkdir -p "$2/python"; '
                  f'cp {tree}/module "$2/python/ravo_voice.x.so"; }}'),
        ("python", f'[ "$1 $2 $3" != "-m pip install" ] || {{ {install}; exit; }}\nexec {sys.executable} "$@"'),
    ]:
        (tree / ".venv" / "bin").mkdir(exist_ok=True)
        (tree / ".venv" / "bin" / tool).write_text(f"#!/bin/sh\n{body}\n")
        (tree / ".venv" / "bin" / tool).chmod(0o755)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    def demos(count: int) -> None:
        runs = [subprocess.Popen([str(tree / "scripts" / "demo"), "--out", "rec"], cwd=elsewhere, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(count)]
        for run in runs:
            out, err = run.communicate(timeout=120)
            assert (run.returncode, out) == (0, f"{elsewhere} --out rec\n"), err

    demos(2)
    assert installs.read_text() == "installed\n"
    demos(1)
    assert installs.read_text() == "installed\n"
    (tree / "module").write_text("two")  # the build changed
    demos(1)
    assert installs.read_text() == "installed\n" * 2
    (site / "ravo_voice.x.so").write_text("another")  # another install since
    demos(1)
    assert installs.read_text() == "installed\n" * 3


@pytest.mark.parametrize("send, signum", [
    # As kill sends it: to the demo alone.
    (os.kill, signal.SIGTERM),
    # As a terminal sends Ctrl-C: to the demo's process group.
    (os.killpg, signal.SIGINT),
], ids=["sigterm", "ctrl-c"])
def test_a_signal_to_the_demo_during_its_build_stops_the_build(tmp_path, send, signum):
    # A build whose compiler runs until something stops it.
    (tmp_path / "tree").mkdir()
    tree = tree_without_set_up(tmp_path / "tree", ["demo"])
    (tree / "scripts" / "setup").write_text("#!/bin/sh\n")
    (tree / "scripts" / "voice_call.py").write_text("")
    compiler = tmp_path / "compiler"
    for tool, body in [("cmake", f'[ "$1" = --build ] || exit 0\nsleep 600 &\necho $! >{compiler}.new\n'
                                 f'mv {compiler}.new {compiler}\nwait'),
                       ("python", f'exec {sys.executable} "$@"')]:
        (tree / ".venv" / "bin").mkdir(parents=True, exist_ok=True)
        (tree / ".venv" / "bin" / tool).write_text(f"#!/bin/sh\n{body}\n")
        (tree / ".venv" / "bin" / tool).chmod(0o755)
    demo = subprocess.Popen([*SIGNALS_DEFAULT, str(tree / "scripts" / "demo")], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    pid = None
    try:
        deadline = time.monotonic() + 60
        while not compiler.exists() and demo.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        pid = int(compiler.read_text())
        send(demo.pid, signum)
        out, err = demo.communicate(timeout=60)
        assert (demo.returncode, out, err) == (
            128 + signum, "", "demo: building ravo_voice in build-demo\ndemo: build interrupted\n")
        deadline = time.monotonic() + 10
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not running(pid), "the build's compiler goes on"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(demo.pid, signal.SIGKILL)
        if pid is not None and running(pid):
            os.kill(pid, signal.SIGKILL)


def running(pid: int) -> bool:
    """Neither gone nor a zombie that nobody has reaped yet."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_pytest_sanitized_refuses_what_pytest_does_not_take_before_the_build(tmp_path):
    tree = tree_set_up(tmp_path, ["pytest-sanitized"])
    for args, message in [
        (["--bogus"], "unrecognized arguments: --bogus"),
        # An option of a plugin, with a value it does not take.
        (["--timeout", "soon", "tests/test_cipher.py"], "argument --timeout: invalid float value: 'soon'"),
        (["tests/test_cipher.py", "tests/test_nothing.py::test_x"],
         "file or directory not found: tests/test_nothing.py::test_x"),
    ]:
        run = run_in(tree, "pytest-sanitized", *args)
        assert (run.returncode, run.stdout, run.stderr) == (
            2, "", f"scripts/pytest-sanitized: {message} (it takes pytest's arguments; --help shows the usage)\n")
    run = run_in(tree, "pytest-sanitized", "-x", "--timeout", "60", "tests/test_cipher.py")
    assert run.returncode != 0 and "CMakeLists.txt" in run.stderr, run.stderr


def test_pytest_sanitized_without_a_venv_asks_for_the_set_up(tmp_path):
    # Its check of pytest's arguments needs pytest, which only .venv has.
    tree = tree_without_set_up(tmp_path, ["pytest-sanitized"], links=["tests", "pyproject.toml"])
    run = run_in(tree, "pytest-sanitized", "--bogus")
    assert (run.returncode, run.stdout, run.stderr) == (
        1, "", "scripts/pytest-sanitized: .venv is missing: run scripts/setup first\n")


def test_fuzz_refuses_an_unknown_target_before_the_build(tmp_path):
    # The sources as they are, and a cmake that configures but builds nothing.
    sources = [entry.name for entry in ROOT.iterdir()
               if entry.name not in ("scripts", ".git", ".venv") and not entry.name.startswith("build")]
    tree = tree_without_set_up(tmp_path, ["fuzz", "debian.sh"], links=sources)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    cmake = bin_dir / "cmake"
    cmake.write_text(f'''#!/bin/sh
case " $* " in *" --build "*) echo "build started" >&2; exit 1 ;; esac
exec {shutil.which("cmake")} "$@"
''')
    cmake.chmod(0o755)
    path = f"{bin_dir}:{os.environ['PATH']}"
    run = run_in(tree, "fuzz", "5", "datagram", "nosuchtarget", path=path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.startswith("scripts/fuzz: no target named 'nosuchtarget' (targets: ")
    assert len(run.stderr.splitlines()) == 1 and " datagram " in run.stderr, run.stderr
    assert not (tree / "build-fuzz").exists()
    run = run_in(tree, "fuzz", "5", "datagram", path=path)
    assert (run.returncode, run.stderr) == (1, "build started\n")
    # A build-fuzz from before, with its corpus and findings, stays.
    (tree / "build-fuzz" / "corpus").mkdir()
    run = run_in(tree, "fuzz", "5", "nosuchtarget", path=path)
    assert run.returncode == 2 and (tree / "build-fuzz" / "corpus").is_dir()


def test_fuzz_takes_cmake_and_ninja_from_the_venv(tmp_path):
    # scripts/setup installs them there, and nowhere else.
    tree = tree_without_set_up(tmp_path, ["fuzz", "debian.sh"])
    venv_bin = tree / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    # Its cmake says which ninja a build would use.
    for tool, body in [("cmake", 'echo "cmake of .venv, ninja $(command -v ninja)" >&2'), ("ninja", "")]:
        (venv_bin / tool).write_text(f"#!/bin/sh\n{body}\nexit 1\n")
        (venv_bin / tool).chmod(0o755)
    run = run_in(tree, "fuzz", "5", "datagram")
    assert (run.returncode, run.stderr) == (1, f"cmake of .venv, ninja {venv_bin / 'ninja'}\n")


@contextlib.contextmanager
def room_server(argv: list[str], env: dict, **popen):
    """The local room server started as `argv`, in a session of its own; one
    that hangs is killed (which ends a wait for its next line), and one still
    running at the end too."""
    server = subprocess.Popen([*SIGNALS_DEFAULT, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env, start_new_session=True, **popen)
    watchdog = threading.Timer(120, lambda: os.killpg(server.pid, signal.SIGKILL))
    watchdog.start()
    try:
        yield server
    finally:
        watchdog.cancel()
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()


@pytest.mark.parametrize("ignoring, signals", [
    ([], [signal.SIGTERM]),
    # As a terminal that is closed sends it.
    ([], [signal.SIGHUP]),
    # As nohup starts it: the SIGHUP goes unheard, the SIGTERM after it stops it.
    (["env", "--ignore-signal=HUP"], [signal.SIGHUP, signal.SIGTERM]),
], ids=["sigterm", "sighup", "sighup-ignored"])
def test_a_signal_stops_the_room_server_and_removes_its_certificates(tmp_path, ignoring, signals):
    # Its temporary directory holds the CA, the certificate and the key.
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    with room_server([*ignoring, str(ROOT / "scripts" / "room-server")], env) as server:
        line = ""
        while not line.startswith("Ctrl-C stops the server."):
            line = server.stdout.readline()
            assert line, server.stderr.read()
        directories = list(tmp_path.glob("room_server_*"))
        assert len(directories) == 1 and any(directories[0].iterdir())
        for signum in signals:
            server.send_signal(signum)
        out, err = server.communicate(timeout=60)
    assert (server.returncode, err) == (128 + signals[-1], "")
    assert not directories[0].exists()


# As `scripts/room-server | head -1`, whose reader has gone before the
# server prints, and `| head -5`, whose reader goes after its last line.
@pytest.mark.parametrize("lines", [0, 5], ids=["before-its-lines", "after-its-lines"])
def test_the_room_server_with_no_reader_of_its_stdout_stops_quietly(tmp_path, lines):
    # Not a port it cannot serve on, and its key goes as on Ctrl-C.
    with room_server([sys.executable, str(ROOT / "scripts" / "room_server.py")],
                     {**os.environ, "TMPDIR": str(tmp_path)}) as server:
        for _ in range(lines):
            assert server.stdout.readline(), server.stderr.read()
        server.stdout.close()
        err = server.stderr.read()
        server.wait()
    assert (server.returncode, err) == (-signal.SIGPIPE, "")
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def quic_client():
    """Makes a QUIC client of the room server on a port: (client, its
    socket), its first flight sent."""
    links = []

    def connect(port: int) -> tuple[QuicConnection, socket.socket]:
        client = QuicConnection(configuration=QuicConfiguration(is_client=True, alpn_protocols=["h3"],
                                                                verify_mode=ssl.CERT_NONE))
        links.append(link := socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        link.connect(("127.0.0.1", port))
        client.connect(link.getpeername(), now=time.monotonic())
        send(client, link)
        return client, link

    yield connect
    for link in links:
        link.close()


def send(client: QuicConnection, link: socket.socket) -> None:
    for data, _ in client.datagrams_to_send(now=time.monotonic()):
        link.send(data)


def next_event(client: QuicConnection, link: socket.socket, kind: type):
    """The client's next event of `kind`, as it takes the server's packets
    and keeps its timers (a closed connection tells only when its draining
    ends)."""
    while not isinstance(event := client.next_event(), kind):
        assert not isinstance(event, ConnectionTerminated), event
        if event is None:
            timer = client.get_timer()
            link.settimeout(None if timer is None else max(0.0, timer - time.monotonic()))
            try:
                client.receive_datagram(link.recv(65536), link.getpeername(), now=time.monotonic())
            except (TimeoutError, BlockingIOError):  # the latter when the timer was due already (timeout 0)
                client.handle_timer(now=time.monotonic())
            except ConnectionRefusedError:
                pass  # an ACK that found the server gone; what it sent before is still there to read
            send(client, link)
    return event


def test_a_stopping_room_server_closes_its_connections_and_takes_no_new_one(tmp_path, quic_client):
    # The stop is held after the server has stopped taking connections and
    # before it closes them, until stdin ends: a window a client reconnecting
    # hits by chance on a loaded machine.
    env = {**os.environ, "TMPDIR": str(tmp_path), "RAVO_ROOM_SERVER_HOLD_STOP": "1"}
    with room_server([sys.executable, str(ROOT / "scripts" / "room_server.py")], env,
                     stdin=subprocess.PIPE) as server:
        def line_with(text: str) -> str:
            while text not in (line := server.stdout.readline()):
                assert line, server.stderr.read()
            return line

        port = int(re.search(r":(\d+),", line_with("room server "))[1])
        before, before_link = quic_client(port)
        next_event(before, before_link, HandshakeCompleted)
        server.send_signal(signal.SIGTERM)
        line_with("stop held")
        _, late_link = quic_client(port)
        _, err = server.communicate("", timeout=60)  # the end of stdin lets the stop go on
    assert (server.returncode, err) == (128 + signal.SIGTERM, "")
    assert next_event(before, before_link, ConnectionTerminated).reason_phrase == "server stopped"
    # What the server sent has come by now, the close above too: the late
    # client's first flight went unanswered.
    late_link.setblocking(False)
    with pytest.raises(BlockingIOError):
        late_link.recv(65536)


def test_the_room_server_forgets_a_connection_once_it_has_ended(room_servers, quic_client):  # noqa: F811
    # Commands go to the newest connection still open: once the newer one
    # has ended, to the older one, and once that has ended too, to none.
    server = room_servers()
    older, older_link = quic_client(server.port)
    next_event(older, older_link, HandshakeCompleted)
    newer, newer_link = quic_client(server.port)
    next_event(newer, newer_link, HandshakeCompleted)
    newer.close(reason_phrase="newer done")
    send(newer, newer_link)
    assert server.wait_event("terminated")["reason"] == "newer done"
    server.send(cmd="close", reason="to the older")
    assert server.wait_event("terminated")["reason"] == "to the older"
    assert next_event(older, older_link, ConnectionTerminated).reason_phrase == "to the older"
    server.send(cmd="limits")
    answer = server.wait_for(lambda event: event["event"] in ("limits", "error"))
    assert (answer["event"], answer.get("text")) == ("error", "no connection")


def test_the_room_server_reports_a_clients_control_stream_once(room_servers, quic_client):  # noqa: F811
    # The SETTINGS a byte at a time, then a frame of a reserved type in each
    # packet, as frames after the SETTINGS come for as long as a call lasts.
    # Ending the stream makes the server close the connection, once it has
    # read all that came before.
    server = room_servers()
    client, link = quic_client(server.port)
    next_event(client, link, HandshakeCompleted)
    stream = client.get_next_available_stream_id(is_unidirectional=True)
    settings = bytes.fromhex("00" "04" "02" "0801")  # stream type, SETTINGS of ENABLE_CONNECT_PROTOCOL 1
    for chunk in [settings[n : n + 1] for n in range(len(settings))] + [bytes.fromhex("2100")] * 20:
        client.send_stream_data(stream, chunk)
        send(client, link)
    client.send_stream_data(stream, b"", end_stream=True)
    send(client, link)
    assert next_event(client, link, ConnectionTerminated).error_code == 0x104  # H3_CLOSED_CRITICAL_STREAM
    server.wait_event("terminated")
    assert [event["hex"] for event in server.events("control_stream")] == [settings.hex()]

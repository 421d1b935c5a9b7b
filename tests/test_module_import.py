"""Importing ravo_voice: what the module adds, in which order, and what it leaves alone."""

import concurrent.futures
import importlib.machinery
import importlib.util
import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import ravo_voice

# Every name the module will export, in its order; classes not built yet are
# simply absent.
FULL_ORDER = [
    "RavoError",
    "RavoConnectionPool",
    "RavoRoom",
    "RavoConnectionStats",
    "RavoDatagram",
    "RavoDatagramStream",
    "RavoRpcStream",
    "RavoSocket",
    "RavoSocketInfo",
    "RavoSocketMessage",
    "RavoSocketStream",
    "RavoSocketType",
    "RavoEncoder",
    "RavoDecoder",
    "RavoAudioEncoderConfig",
    "RavoAudioDecoderConfig",
    "RavoPosition",
    "RavoPipeline",
    "RavoVadConfig",
    "RavoVadSensitivity",
    "RavoApmConfig",
    "RavoNoiseSuppressionLevel",
    "RavoGainControllerVersion",
    "RavoViConfig",
    "RavoEffectType",
    "RavoTokenGenerator",
    "RavoCipher",
    "RavoCryptoPeerStatus",
    "__version__",
]


def test_version_and_all_in_order():
    assert ravo_voice.__version__ == "2.0.0"
    exported = ravo_voice.__all__
    assert exported[0] == "RavoError" and exported[-1] == "__version__"
    assert "RavoTokenGenerator" in exported
    # The exported names are the full list with the missing classes left out.
    assert exported == [name for name in FULL_ORDER if name in exported]
    for name in exported:
        assert getattr(ravo_voice, name) is not None
    assert {n for n in dir(ravo_voice) if n.startswith("Ravo")} == set(exported[:-1])


def test_error_class():
    error = ravo_voice.RavoError
    assert error.__name__ == "PyRavoError"
    assert error.__module__ == "ravo_voice"
    assert error.__doc__ == ""
    assert issubclass(error, Exception)
    e = error("connection pool has been shut down")
    assert str(e) == "connection pool has been shut down"
    assert e.args == ("connection pool has been shut down",)


def test_errors_pickle_as_themselves():
    error = ravo_voice.RavoError("room has been closed")
    error.add_note("while joining")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(ravo_voice.RavoError, protocol)) is ravo_voice.RavoError
        back = pickle.loads(pickle.dumps(error, protocol))
        assert type(back) is ravo_voice.RavoError
        assert (back.args, back.__notes__) == (("room has been closed",), ["while joining"])


def test_an_error_in_a_worker_process_reaches_the_caller():
    # exec, a builtin, pickles by name; the worker raises the module's own error.
    work = "import ravo_voice\nravo_voice.RavoDecoder(ravo_voice.RavoAudioDecoderConfig()).push(b'')"
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        with pytest.raises(ravo_voice.RavoError) as caught:
            pool.submit(exec, work).result(timeout=60)
    assert caught.value.args == ("failed to decode packet; h3 frame id must be zero",)


def test_module_docstring():
    doc = ravo_voice.__doc__
    assert doc.startswith(
        "RAVO Python module.\n\nProvides Python bindings for RAVO voice chat SDK, including:\n"
        "- Room connections and networking\n"
        "- Audio encoding/decoding with Opus codec\n"
        "- Audio processing pipeline (VAD, APM, VI, custom effects)\n"
        "- Token generation for authentication\n\nExample:\n```python\n"
    )
    assert "asyncio.run(main())" in doc


def test_import_starts_no_thread_and_opens_no_file():
    # A fresh interpreter, so the import really runs.
    script = textwrap.dedent(
        """
        import os
        def state():
            return len(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))
        before = state()
        import ravo_voice
        ravo_voice.RavoTokenGenerator  # touch a class
        after = state()
        print(before[0], after[0], len(before[1]), len(after[1]))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    threads_before, threads_after, fds_before, fds_after = map(int, out.split())
    assert threads_after == threads_before
    # listdir's own descriptor is open during both counts.
    assert fds_after == fds_before


def test_second_initialiser_gives_the_bridge_module():
    path = ravo_voice.__file__
    loader = importlib.machinery.ExtensionFileLoader("ravo_voice_bridge", path)
    spec = importlib.util.spec_from_file_location("ravo_voice_bridge", path, loader=loader)
    bridge = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bridge)
    assert issubclass(bridge.BridgePanic, Exception)
    assert bridge.BridgePanic.__module__ == "ravo_voice_bridge"


def test_module_lives_in_site_packages_root():
    # `pip install .` puts the extension itself at the root, no package around it.
    assert os.path.basename(ravo_voice.__file__).startswith("ravo_voice.cpython-311")


def test_subinterpreters_are_refused():
    # In a fresh process: a subinterpreter changes the whole process.
    script = textwrap.dedent(
        """
        import importlib.machinery, importlib.util, sys
        import _xxsubinterpreters as interpreters
        load_bridge = (
            "import importlib.machinery, importlib.util\\n"
            f"loader = importlib.machinery.ExtensionFileLoader('ravo_voice_bridge', {sys.argv[1]!r})\\n"
            f"spec = importlib.util.spec_from_file_location('ravo_voice_bridge', {sys.argv[1]!r}, loader=loader)\\n"
            "spec.loader.exec_module(importlib.util.module_from_spec(spec))\\n"
        )
        for code in ("import ravo_voice", load_bridge):
            interpreter = interpreters.create()
            try:
                interpreters.run_string(interpreter, code)
            except interpreters.RunFailedError as e:
                print(e)
            interpreters.destroy(interpreter)
        import ravo_voice
        print(ravo_voice.__version__)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, ravo_voice.__file__], check=True, capture_output=True, text=True
    )
    assert done.stdout.splitlines() == [
        "<class 'ImportError'>: ravo_voice can be imported only in the main interpreter, not in a subinterpreter",
        "<class 'ImportError'>: ravo_voice_bridge can be imported only in the main interpreter, not in a subinterpreter",
        "2.0.0",
    ]

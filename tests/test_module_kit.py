"""The binding kit's shared conventions, through its test probe module (built with
the C++ tests): argument binding and notes, exact integer widths, the enumeration
behaviour, borrow flags, thread binding, internal failures and the JSON mapping."""

import array
import collections.abc
import concurrent.futures
import glob
import importlib.util
import math
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import raises_with_note, run_in_thread

BUILD_DIR = os.environ.get("RAVO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))


@pytest.fixture(scope="module")
def kit():
    found = glob.glob(os.path.join(BUILD_DIR, "python", "ravo_kit_probe.cpython-311*.so"))
    if not found:
        pytest.skip(f"ravo_kit_probe is not built in {BUILD_DIR}")
    spec = importlib.util.spec_from_file_location("ravo_kit_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---- argument binding ------------------------------------------------------------


def test_positional_keyword_and_defaults(kit):
    probe = kit.Probe(3)
    assert probe.add(1) == 2
    assert probe.add(1, 5) == 6
    assert probe.add(a=1, c=7) == 9
    assert probe.add(1, c=None) == 2  # optional: None is absent
    assert kit.Probe(size=4, label="x").label == "x"
    assert kit.Probe(4).label is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.add(), r"^add\(\) missing required argument 'a' \(pos 1\)$"),
        (lambda p: p.add(1, 2, 3, 4), r"^add\(\) takes from 1 to 3 positional arguments but 4 were given$"),
        (lambda p: p.add(1, d=2), r"^add\(\) got an unexpected keyword argument 'd'$"),
        (lambda p: p.add(1, a=2), r"^argument for add\(\) given by name \('a'\) and position \(1\)$"),
        (lambda p: type(p)(), r"^Probe\(\) missing required argument 'size' \(pos 1\)$"),
        (lambda p: type(p).u8(), r"^u8\(\) missing required argument 'v' \(pos 1\)$"),
        (lambda p: type(p).broken(1), r"^broken\(\) takes 0 positional arguments but 1 was given$"),
    ],
)
def test_binding_errors_use_cpython_wording(kit, call, message):
    with pytest.raises(TypeError, match=message) as caught:
        call(kit.Probe(1))
    assert not hasattr(caught.value, "__notes__")


def test_defaulted_parameter_refuses_none(kit):
    # `b=1` may be left out, but None is not an int.
    raises_with_note(TypeError, "b", lambda: kit.Probe(1).add(1, None))


# ---- conversions -----------------------------------------------------------------

WIDTHS = [
    ("u8", 0, 255),
    ("i32", -(2**31), 2**31 - 1),
    ("u32", 0, 2**32 - 1),
    ("u64", 0, 2**64 - 1),
    ("usize", 0, 2**64 - 1),
]


@pytest.mark.parametrize("name, low, high", WIDTHS)
def test_integer_widths_are_exact(kit, name, low, high):
    convert = getattr(kit.Probe, name)
    assert convert(low) == low and convert(high) == high
    assert convert(True) == 1
    for outside in (low - 1, high + 1, 2**100, -(2**100)):
        raises_with_note(OverflowError, "v", lambda: convert(outside), match="^int out of range for ")
    raises_with_note(TypeError, "v", lambda: convert(1.0))
    raises_with_note(TypeError, "v", lambda: convert("1"))


@pytest.mark.parametrize(
    "method, bad, message",
    [
        ("text", b"x", "^'bytes' object is not an instance of 'str'$"),
        ("text", None, "^'None' is not an instance of 'str'$"),
        ("data", "x", "^'str' object is not an instance of 'bytes'$"),
        ("data", bytearray(b"x"), "^'bytearray' object is not an instance of 'bytes'$"),
        ("flag", 1, "^'int' object is not an instance of 'bool'$"),
        ("samples", "abc", "^Can't extract `str` to `Vec`$"),
        ("samples", 3, "^'int' object is not an instance of 'Sequence'$"),
        ("samples", b"\x00\x10", "^expected a sequence of numbers such as a list or a float32 array, not 'bytes': "),
        ("samples", bytearray(4), "^expected a sequence of numbers such as a list or a float32 array, not 'bytearray': "),
        ("samples", np.zeros((480, 2), np.float32), "^expected a one-dimensional sequence of numbers, not an array of 2 dimensions$"),
        ("samples", np.zeros((2, 1, 3)), "^expected a one-dimensional sequence of numbers, not an array of 3 dimensions$"),
        ("samples", [1.0, "x"], None),
        ("f32", "x", None),
    ],
)
def test_wrong_types_raise_type_error_with_note(kit, method, bad, message):
    raises_with_note(TypeError, "v", lambda: getattr(kit.Probe, method)(bad), match=message)


def test_values_pass_through(kit):
    P = kit.Probe
    assert P.text("grüß 🎧") == "grüß 🎧"
    assert P.data(b"\x00\xff") == b"\x00\xff"
    assert P.f32(0.1) == pytest.approx(0.1) and P.f32(0.1) != 0.1  # stored as f32
    assert P.f32(3) == 3.0
    assert P.samples((0.5, 1, -2.25)) == [0.5, 1.0, -2.25]
    assert P.samples([]) == []
    raises_with_note(UnicodeEncodeError, "v", lambda: P.text("\ud800"))


def test_samples_from_buffers(kit):
    values = [0.5, -1.0, 0.1, 3e-8]
    row = np.array(values, np.float32)
    expected = row.tolist()
    for given in (
        row,
        array.array("f", values),
        memoryview(array.array("f", values)),
        memoryview(bytearray(1) + row.tobytes())[1:].cast("f"),  # floats at an odd address
        row.astype(">f4"),  # the other byte order
        row.astype(np.float64),
        row.astype(">f8"),
        array.array("d", values),
        memoryview(bytearray(1) + row.astype(np.float64).tobytes())[1:].cast("d"),
        np.array([[0.5, -1.0, 0.1, 3e-8]], np.float32)[0],
    ):
        assert kit.Probe.samples(given) == expected, given
    assert kit.Probe.samples(np.arange(6, dtype=np.float32)[::2]) == [0.0, 2.0, 4.0]
    assert kit.Probe.samples(np.arange(6, dtype=np.float64)[::2]) == [0.0, 2.0, 4.0]
    assert kit.Probe.samples(np.zeros(0, np.float32)) == []
    assert kit.Probe.samples(np.zeros(0, np.float64)) == []


def test_float64_samples_are_rounded_to_float32_as_numpy_rounds_them(kit):
    wide = np.random.default_rng(7).uniform(-1, 1, 4801)
    wide[:2] = (1 + 2**-24, 1e-40)  # a tie, a subnormal
    narrow = wide.astype(np.float32)
    assert kit.Probe.samples(wide) == narrow.tolist()
    assert kit.Probe.samples(wide.tolist()) == narrow.tolist()


def int_refused(name, scale):
    return (f"expected float samples in [-1, 1], not a buffer of {name}: divide by {scale}, "
            f"as in numpy.asarray(samples, numpy.float32) / {scale}")


def uint_refused(name, scale):
    return (f"expected float samples in [-1, 1], not a buffer of {name}: subtract {scale} and divide by {scale}, "
            f"as in (numpy.asarray(samples, numpy.float32) - {scale}) / {scale}")


# Integer items are PCM, not samples: taken as numbers they are thousands of
# times full scale.
@pytest.mark.parametrize("samples, message", [
    (np.array([8000, -8000], np.int16), int_refused("int16", 32768)),
    (np.array([8000, -8000], ">i2"), int_refused("int16", 32768)),
    (np.zeros(960, np.int16)[::2], int_refused("int16", 32768)),
    (array.array("h", [8000, -8000]), int_refused("int16", 32768)),
    (memoryview(array.array("h", [8000, -8000])), int_refused("int16", 32768)),
    (np.array([1, 2], np.int32), int_refused("int32", 2147483648)),
    (array.array("i", [1, 2]), int_refused("int32", 2147483648)),
    (np.array([1, 2], np.int8), int_refused("int8", 128)),
    (np.array([1, 2], np.int64), int_refused("int64", 2**63)),
    (np.array([1, 2], np.uint8), uint_refused("uint8", 128)),
    (memoryview(bytearray(4)), uint_refused("uint8", 128)),
    (np.array([1, 2], np.uint16), uint_refused("uint16", 32768)),
    (array.array("Q", [1, 2]), uint_refused("uint64", 2**63)),
])
def test_integer_buffers_are_refused_with_how_to_scale_them(kit, samples, message):
    raises_with_note(TypeError, "v", lambda: kit.Probe.samples(samples), match=f"^{re.escape(message)}$")


class Emptying:
    """A number, or a mapping, whose conversion empties the list it sits in."""

    def __init__(self):
        self.victim = []

    def __float__(self):
        self.victim.clear()
        return 0.5

    def items(self):
        self.victim.clear()
        return {"k": 0.5}.items()


collections.abc.Mapping.register(Emptying)


def fresh_floats():
    # Objects that die with the list once it lets go of them.
    return [float(i) + 0.25 for i in range(64)]


def test_a_list_emptied_while_converting_its_items_converts_as_given(kit):
    numbers = [Emptying()] + fresh_floats()
    numbers[0].victim = numbers
    assert kit.Probe.samples(numbers) == [0.5] + fresh_floats()
    assert numbers == []

    nested = [Emptying(), *fresh_floats(), ["x", None]]
    nested[0].victim = nested
    assert kit.Probe.json(nested) == [{"k": 0.5}, *fresh_floats(), ["x", None]]

    pair = ["k", Emptying()]  # a mapping's item pair, emptied by its own value
    pair[1].victim = pair

    class Pairs(Emptying):
        def items(self):
            return [pair]

    assert kit.Probe.json(Pairs()) == {"k": {"k": 0.5}}


def test_class_arguments(kit):
    a, b = kit.Probe(5), kit.Probe(9)
    a.take_size(b)
    assert a.size == 9
    assert kit.Probe.size_of(a) == 9 and kit.Probe.size_of(None) == 0 and kit.Probe.size_of() == 0
    raises_with_note(TypeError, "other", lambda: a.take_size(3), match="^'int' object is not an instance of 'Probe'$")
    raises_with_note(TypeError, "other", lambda: a.take_size(None), match="^'None' is not an instance of 'Probe'$")


def test_properties(kit):
    probe = kit.Probe(1)
    probe.size = 7
    assert probe.size == 7 and repr(probe) == "Probe(size=7)"
    with pytest.raises(OverflowError):
        probe.size = -1
    with pytest.raises(TypeError):
        probe.size = None
    for name in ("size", "label"):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(probe, name)
    with pytest.raises(AttributeError, match="not writable"):
        probe.label = "x"
    assert probe.size == 7


# ---- enumerations ----------------------------------------------------------------


def test_enum_members_are_unique_objects(kit):
    Shade = kit.ProbeShade
    assert kit.Probe.shade_of(1) is Shade.Bright
    probe = kit.Probe(1, Shade.Dark)
    assert probe.shade is Shade.Dark
    probe.shade = Shade.Bright
    assert probe.shade is Shade.Bright
    assert list(k for k in vars(Shade) if not k.startswith("_")) == ["Dark", "Plain", "Bright"]
    assert Shade.__module__ == "builtins" and Shade.__doc__ == "Shades of the probe."


def test_enum_behaviour(kit):
    Shade = kit.ProbeShade
    assert int(Shade.Dark) == -1 and int(Shade.Bright) == 1
    assert repr(Shade.Plain) == "ProbeShade.Plain"
    assert Shade.Plain == 0 and 0 == Shade.Plain and Shade.Dark == -1
    assert not (Shade.Bright != 1)
    assert Shade.Bright != Shade.Plain and Shade.Bright == Shade.Bright
    assert Shade.Plain != "Plain" and not (Shade.Plain == "Plain")
    assert Shade.Plain != 2**70
    for order in (lambda: Shade.Dark < Shade.Plain, lambda: Shade.Dark <= 0, lambda: Shade.Plain > 1):
        with pytest.raises(TypeError):
            order()
    with pytest.raises(TypeError, match="unhashable"):
        {Shade.Plain}
    with pytest.raises(TypeError):
        Shade()
    with pytest.raises(TypeError):
        type("More", (Shade,), {})
    with pytest.raises(TypeError, match="immutable type"):
        Shade.Plain = Shade.Dark  # members cannot be replaced


def test_enum_arguments_take_members_only(kit):
    probe = kit.Probe(1)
    for bad in (1, None, "Bright"):
        with pytest.raises(TypeError, match="is not an instance of 'ProbeShade'"):
            probe.shade = bad
    raises_with_note(TypeError, "shade", lambda: kit.Probe(1, 1))


# ---- borrows, threads, internal failures ----------------------------------------


def test_reentrant_use_hits_the_borrow_flag(kit):
    probe = kit.Probe(1)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.while_exclusive(lambda: probe.size)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.while_shared(lambda: setattr(probe, "size", 2))
    seen = []
    probe.while_shared(lambda: seen.append(probe.size))  # shared uses may overlap
    assert seen == [1]
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.while_shared(lambda: probe.take_size(probe))
    probe.size = 3  # every borrow was released


def test_arguments_are_converted_before_any_object_is_borrowed(kit):
    a, b = kit.Probe(1), kit.Probe(2)
    writes = []

    class Extra:
        def __index__(self):
            # Another thread writes `b` while this call still converts.
            writes.append(run_in_thread(lambda: setattr(b, "size", 5)))
            return 10

    a.take_size_plus(b, Extra())
    assert writes == [{"value": None}]
    assert (a.size, b.size) == (15, 5)


def test_internal_failure_is_no_exception(kit):
    assert issubclass(kit.InternalFailure, BaseException)
    assert not issubclass(kit.InternalFailure, Exception)
    with pytest.raises(kit.InternalFailure, match="^probe invariant broken$"):
        kit.Probe.broken()


def test_thread_bound_objects_refuse_other_threads(kit):
    bound = kit.Bound()
    assert bound.ping() == 1
    result = run_in_thread(bound.ping)
    assert isinstance(result["error"], kit.InternalFailure)
    assert "ravo_voice::kit_probe::Bound is unsendable, but sent to another thread" in str(result["error"])
    assert bound.ping() == 1


def test_thread_check_comes_before_the_arguments(kit):
    bound = kit.Bound()
    converted = []

    class Index:
        def __index__(self):
            converted.append(self)
            return 7

    for argument in (Index(), "not an int"):
        result = run_in_thread(lambda: bound.echo(argument))
        assert isinstance(result["error"], kit.InternalFailure)
    assert converted == []
    assert bound.echo(Index()) == 7


def test_thread_binding_survives_a_reused_thread_id(kit, monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda report: reports.append(report))
    made = {}
    run_in_thread(lambda: made.update(bound=kit.Bound(), ident=threading.get_ident()))

    def use_and_drop():
        if threading.get_ident() != made["ident"]:
            return False
        with pytest.raises(kit.InternalFailure, match="sent to another thread"):
            made["bound"].ping()
        del made["bound"]
        return True

    # The C library hands an ended thread's id to a later thread.
    for _ in range(100):
        result = run_in_thread(use_and_drop)
        if "error" in result:
            raise result["error"]
        if result["value"]:
            break
    else:
        pytest.skip("no thread got the ended thread's id")
    assert [str(r.exc_value) for r in reports] == [
        "ravo_voice::kit_probe::Bound is unsendable, but is being dropped on another thread"
    ]


EXIT_SCRIPT = """
import collections.abc, importlib.util, os, sys, threading, time, types

spec = importlib.util.spec_from_file_location("ravo_kit_probe", sys.argv[1])
kit = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kit)
inside = threading.Event()


def sleep_forever():
    inside.set()
    while True:
        time.sleep(0.01)


class Sleeping(collections.abc.Mapping):
    __getitem__ = __iter__ = __len__ = None

    def items(self):
        sleep_forever()


def wait_released():
    inside.set()
    kit.Probe.wait_released(0.3)


{start}
assert inside.wait(60)


class UntilAlone:
    # Runs while the interpreter shuts down, until the other thread is gone.
    def __del__(self, listdir=os.listdir, sleep=time.sleep, now=time.monotonic, write=os.write):
        deadline = now() + 60
        while len(listdir("/proc/self/task")) > 1 and now() < deadline:
            sleep(0.01)
        write(1, b"threads left %d" % len(listdir("/proc/self/task")))


# Kept by a module of its own: __main__'s globals live on in the other
# thread's frames.
sys.modules["until_alone"] = types.ModuleType("until_alone")
sys.modules["until_alone"].keeper = UntilAlone()
"""


@pytest.mark.parametrize(
    "start",
    [
        # Python code run by an argument conversion inside an entry point.
        "threading.Thread(target=kit.Probe.json, args=([{'k': Sleeping()}],), daemon=True).start()",
        # The lock taken back after a wait without it.
        "threading.Thread(target=wait_released, daemon=True).start()",
        # A thread of our own calling into Python under the lock.
        "kit.Probe.call_on_thread(sleep_forever)",
    ],
    ids=["conversion", "released-wait", "own-thread"],
)
def test_exit_ends_a_thread_inside_a_call_cleanly(kit, start):
    script = EXIT_SCRIPT.replace("{start}", start)
    done = subprocess.run([sys.executable, "-c", script, kit.__file__], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "threads left 1"
    assert done.stderr == ""


EXIT_AFTER_FINALIZATION_SCRIPT = """
import threading, time
from ravo_voice import RavoAudioEncoderConfig, RavoEncoder


class Yielding:
    def __float__(self):
        time.sleep(0)  # lets the interpreter lock go inside the conversion
        return 0.25


def push_for_ever():
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    block = [Yielding() for _ in range(480)]
    while True:
        encoder.push(block)


for _ in range(4):
    threading.Thread(target=push_for_ever, daemon=True).start()
time.sleep(0.02)
"""


def test_exit_with_daemon_threads_inside_a_call_never_aborts():
    # Some of these threads are ended only after the interpreter has finished
    # shutting down, which is rare per run: hence many runs.
    def run(_):
        return subprocess.run(
            [sys.executable, "-c", EXIT_AFTER_FINALIZATION_SCRIPT], capture_output=True, text=True, timeout=60
        )

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        failed = [done for done in pool.map(run, range(200)) if done.returncode != 0 or done.stderr]
    assert not failed, f"{len(failed)} of 200 exits failed, as in:\n{failed[0].stderr}"


def test_thread_bound_object_released_elsewhere_leaks_with_a_warning(kit, monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda report: reports.append(report))
    holder = [kit.Bound()]
    run_in_thread(holder.clear)
    assert len(reports) == 1
    assert str(reports[0].exc_value) == (
        "ravo_voice::kit_probe::Bound is unsendable, but is being dropped on another thread"
    )
    holder = [kit.Bound()]
    holder.clear()  # on its own thread: no report
    assert len(reports) == 1


# ---- the JSON mapping -----------------------------------------------------------

ROUND_TRIPS = [
    None,
    True,
    False,
    0,
    -(2**63),
    2**64 - 1,
    1.5,
    "",
    "grüß",
    [],
    {},
    {"b": [1, {"c": None}], "a": "x"},
    [1, "two", 3.0, [True]],
]


@pytest.mark.parametrize("value", ROUND_TRIPS)
def test_json_round_trip(kit, value):
    back = kit.Probe.json(value)
    assert back == value and type(back) is type(value)


def test_json_conversions(kit):
    P = kit.Probe
    assert P.json((1, 2)) == [1, 2]
    assert P.json_text({"b": 1, "a": (None, 2.5)}) == '{"a":[null,2.5],"b":1}'  # keys ascending
    assert P.parse_json('{"z": 1, "a": [1, 2.0, "x", null, false]}') == {"a": [1, 2.0, "x", None, False], "z": 1}
    assert list(P.parse_json('{"z": 1, "a": 2}')) == ["a", "z"]
    assert P.parse_json('"a\\u0000b"') == "a\x00b"

    class Things:  # a mapping that is no dict
        def __init__(self):
            self.data = {"k": [1]}

        def __getitem__(self, key):
            return self.data[key]

        def __iter__(self):
            return iter(self.data)

        def __len__(self):
            return 1

        def keys(self):
            return self.data.keys()

        def items(self):
            return self.data.items()

    import collections.abc

    collections.abc.Mapping.register(Things)
    assert P.json(Things()) == {"k": [1]}


@pytest.mark.parametrize(
    "value, exception",
    [
        (b"bytes", TypeError),
        (bytearray(b"x"), TypeError),
        ({1: "int key"}, TypeError),
        ({"a": {1, 2}}, TypeError),
        (object(), TypeError),
        (2**64, OverflowError),
        (-(2**63) - 1, OverflowError),
    ],
)
def test_json_refusals(kit, value, exception):
    raises_with_note(exception, "v", lambda: kit.Probe.json(value))


def test_json_refuses_self_containing_values(kit):
    looped = []
    looped.append(looped)
    raises_with_note(RecursionError, "v", lambda: kit.Probe.json(looped))


def test_json_nan_is_kept_as_a_number(kit):
    assert math.isnan(kit.Probe.json(float("nan")))


@pytest.mark.parametrize("number, name", [(math.nan, "NaN"), (math.inf, "Infinity"), (-math.inf, "-Infinity")])
def test_json_text_refuses_non_finite_numbers(kit, number, name):
    with pytest.raises(ValueError, match=f"^{re.escape(name)} is not a JSON number$"):
        kit.Probe.json_text({"a": [1, {"b": number}]})


def test_self_access_slots_and_tuples(kit):
    probe = kit.Probe(4, kit.ProbeShade.Dark)
    assert probe.same() is probe
    assert list(probe) == [4, kit.ProbeShade.Dark, None]
    assert list(probe)[1] is kit.ProbeShade.Dark

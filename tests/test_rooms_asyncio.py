"""The room streams under the ways applications use asyncio: timeouts and
cancellation around every read, readers on several loops, a loop that
stalls or is abandoned, a reader that never reads, fork(), close() and
throw() of an awaitable a task waits on, how tasks made from one are shown,
and user code that must run on the application's own threads. Rooms join
the aioquic room server (tests/room_server/sockets.py); an asyncio.Queue fed
from a thread is the yardstick for what a cancelled read may lose."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import json
import multiprocessing
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import traceback
import warnings
import weakref

import msgpack
import pytest
import uvloop

from forking import forked_exit_code, reaped
from ravo_voice import RavoCipher, RavoConnectionPool, RavoCryptoPeerStatus, RavoError
from room_server.api_fixtures import (  # noqa: F401
    INSECURE,
    api_server,
    api_servers,
    audio_datagram,
    join_silent,
    next_event,
    next_item,
    until,
    within,
)

FOREIGN = r"^connection pool belongs to the parent process$"


async def join(pool, api_server):
    room = pool.join_room("unused.example", authorization=api_server.direct())
    own_id, _, _ = await within(room.joined())
    return room, own_id


async def message_pair(api_server, ann_pool, bob_pool):
    """Ann and Bob in one room, Ann's events read past Bob's arrival."""
    ann, ann_id = await join(ann_pool, api_server)
    events = ann.rpcs()
    bob, bob_id = await join(bob_pool, api_server)
    await next_event(events, "PeerJoined", match=lambda body: body["peer_id"] == bob_id)
    return ann, ann_id, bob, events


def is_message(call, number: int) -> bool:
    """Whether a call the server took (as its report shows it) is
    SendMessage of this number, which travels packed."""
    body = call.get("SendMessage") if isinstance(call, dict) else None
    return isinstance(body, dict) and body.get("message") == {"bin": msgpack.packb(number).hex()}


def message_numbers(event) -> int | None:
    body = event.get("MessageReceived")
    return body["message"] if body else None


# Each pattern reads one item with a 2 ms limit: the item, or None when the
# limit struck first.
async def read_under_timeout(it):
    try:
        async with asyncio.timeout(0.002):
            return await anext(it)
    except TimeoutError:
        return None


async def read_under_wait_for(it):
    try:
        return await asyncio.wait_for(anext(it), 0.002)
    except TimeoutError:
        return None


async def read_with_default_under_timeout(it):
    try:
        async with asyncio.timeout(0.002):
            return await anext(it, None)
    except TimeoutError:
        return None


async def read_in_failing_task_group(it):
    async def fail_soon():
        await asyncio.sleep(0.002)
        raise LookupError

    reader = None
    try:
        async with asyncio.TaskGroup() as group:
            reader = group.create_task(anext(it))
            group.create_task(fail_soon())
    except* LookupError:
        pass
    return reader.result() if reader.done() and not reader.cancelled() else None


PATTERNS = [read_under_timeout, read_under_wait_for, read_with_default_under_timeout, read_in_failing_task_group]


@pytest.mark.asyncio
@pytest.mark.parametrize("read", PATTERNS, ids=lambda f: f.__name__)
async def test_reads_given_up_lose_nothing_like_an_asyncio_queue(api_server, read):
    count = 600

    async def drain(it, how_many) -> list:
        got = []
        while len(got) < how_many:
            item = await read(it)
            if item is not None and (number := message_numbers(item)) is not None:
                got.append(number)
        return got

    # The yardstick: an asyncio.Queue fed from a thread at the same pace.
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue = asyncio.Queue()

    def feed():
        for n in range(count):
            loop.call_soon_threadsafe(queue.put_nowait, {"MessageReceived": {"message": n}})
            time.sleep(0.002)

    class QueueItems:
        def __aiter__(self):
            return self

        def __anext__(self):
            return queue.get()

    feeder = threading.Thread(target=feed)
    feeder.start()
    assert await within(drain(QueueItems(), count)) == list(range(count))
    feeder.join()

    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann, ann_id, bob, events = await message_pair(api_server, ann_pool, bob_pool)

        async def send():
            for n in range(count):
                bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": n}})
                await asyncio.sleep(0.002)

        sender = asyncio.create_task(send())
        assert await within(drain(events, count), 60) == list(range(count))
        await sender


@pytest.mark.asyncio
async def test_queued_items_are_taken_without_suspending(api_server):
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann, ann_id, bob, events = await message_pair(api_server, ann_pool, bob_pool)
        for n in range(20):
            bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": n}})
        assert (await next_event(events, "MessageReceived"))["message"] == 0
        # The other 19 arrive meanwhile: the server has passed on the last
        # one, and then nothing more comes in.
        await asyncio.to_thread(api_server.wait_event, "call", match=lambda e: is_message(e["value"], 19))
        received = -1
        while received != ann.stats.udp_rx_datagrams:
            received = ann.stats.udp_rx_datagrams
            await asyncio.sleep(0.3)

        # Driven by hand: each await finishes at its first step, with no
        # trip through the loop.
        taken = []
        for _ in range(19):
            with pytest.raises(StopIteration) as stop:
                events.__anext__().__await__().send(None)
            taken.append(message_numbers(stop.value.value))
        assert taken == list(range(1, 20))

        awaitable = events.__anext__()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(awaitable, 0.05)
        with pytest.raises(RuntimeError, match="already awaited"):
            awaitable.__await__().send(None)


@pytest.mark.asyncio
async def test_a_stalled_loop_holds_nothing_back_and_an_abandoned_one_is_collected(api_server):
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann, ann_id, bob, events = await message_pair(api_server, ann_pool, bob_pool)

        # Another loop waits on the same stream, then stalls.
        waiting, release = threading.Event(), threading.Event()
        taken_there = []

        def other_loop():
            async def main():
                reader = asyncio.create_task(anext(ann.rpcs()))
                await asyncio.sleep(0.1)
                waiting.set()
                release.wait()  # the loop is stuck here, its reader suspended
                await asyncio.sleep(0.1)
                if reader.done():
                    taken_there.append(reader.result())
                reader.cancel()

            asyncio.run(main())

        thread = threading.Thread(target=other_loop)
        thread.start()
        assert await asyncio.to_thread(waiting.wait, 10)
        try:
            for n in range(10):
                bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": n}})
            got = [(await next_event(events, "MessageReceived"))["message"] for _ in range(10)]
            assert got == list(range(10))
        finally:
            release.set()
            await asyncio.to_thread(thread.join)
        assert taken_there == []

        # A loop dropped while its reader waits is collected, reader and all.
        dropped = []

        async def read():
            return await anext(ann.rpcs())

        def abandon():
            loop = asyncio.new_event_loop()
            loop.create_task(read())
            loop.run_until_complete(asyncio.sleep(0.05))
            dropped.append(weakref.ref(loop))

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            await asyncio.to_thread(abandon)
            gc.collect()
            assert dropped[0]() is None
        bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": "after"}})
        assert (await next_event(events, "MessageReceived"))["message"] == "after"

        # A reader task nobody holds lives on with its loop, as on an
        # asyncio.Queue, and gets its item.
        got = asyncio.get_running_loop().create_future()

        async def read_one():
            got.set_result(await next_event(ann.rpcs(), "MessageReceived"))

        asyncio.create_task(read_one())
        await asyncio.sleep(0.05)
        gc.collect()
        bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": "kept"}})
        assert (await within(got))["message"] == "kept"


@pytest.mark.asyncio
async def test_a_room_nobody_reads_keeps_only_the_newest_datagrams(api_server):
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann, ann_id, bob, events = await message_pair(api_server, ann_pool, bob_pool)
        payload = bytes(1000)
        sent = 3000
        for n in range(sent):
            bob.send_datagram(audio_datagram(0, n, payload))
            if n % 50 == 49:
                await asyncio.sleep(0.005)
        await until(lambda: ann.dump()["datagrams_dropped"] > 0)
        # Until nothing more arrives: what is read below was queued at once.
        received = -1
        while received != ann.stats.udp_rx_datagrams:
            received = ann.stats.udp_rx_datagrams
            await asyncio.sleep(0.3)

        sequences = []
        datagrams = ann.datagrams()
        while True:
            try:
                datagram = await next_item(datagrams, 0.2)
            except asyncio.TimeoutError:
                break
            # Kind, sender, one position, then the audio map: the sequence
            # number follows its key 1 as a u32.
            body = datagram.data[datagram.data.index(b"\x83\x01\xce") + 3:]
            sequences.append(int.from_bytes(body[:4], "big"))
        dropped = ann.dump()["datagrams_dropped"]
        assert sequences == sorted(sequences)
        assert sequences[-1] > sent - 100  # the newest stay
        assert len(sequences) * len(payload) <= 1_250_000
        assert dropped + len(sequences) <= sent


def forked_child_main(api_server, parent_pool, parent_room, ann_id, bound_cipher) -> None:
    """In the child: the parent's objects refuse to work; a new pool joins
    and trades a datagram with the parent's room."""

    async def main():
        for use in (lambda: parent_pool.join_room("gw", token="t"), parent_room.dump,
                    lambda: parent_room.send_datagram(b"\x00"), parent_room.rpcs,
                    lambda: bound_cipher.peer_status(ann_id)):
            with pytest.raises(RavoError, match=FOREIGN):
                use()
        assert RavoCipher("unbound").peer_status(ann_id) == RavoCryptoPeerStatus.Unknown
        async with RavoConnectionPool() as pool:
            carl, carl_id = await join(pool, api_server)
            datagrams = carl.datagrams()
            while True:
                carl.send_datagram(audio_datagram(0, 1, b"from the child"))
                try:
                    datagram = await next_item(datagrams, 0.05)
                except asyncio.TimeoutError:
                    continue
                if datagram.peer_id == ann_id:
                    return

    asyncio.run(asyncio.wait_for(main(), 20))
    parent_pool.shutdown()  # leaves the parent's pool alone


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
async def test_a_forked_child_joins_and_trades_a_datagram(api_server, how):
    async with RavoConnectionPool() as pool:
        ann, ann_id = await join(pool, api_server)
        datagrams = ann.datagrams()
        cipher = RavoCipher("password")
        pool.join_room("gw", authorization=api_server.direct(rid="r2"), cipher=cipher)
        args = (api_server, pool, ann, ann_id, cipher)
        if how == "os.fork":
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    forked_child_main(*args)
                    code = 0
                except BaseException:
                    traceback.print_exc()
                finally:
                    os._exit(code)

            reaped = []

            def exit_code():
                if not reaped:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        reaped.append(os.waitstatus_to_exitcode(status))
                return reaped[0] if reaped else None
        else:
            child = multiprocessing.get_context("fork").Process(target=forked_child_main, args=args)
            child.start()

            def exit_code():
                return child.exitcode

        try:
            carl_datagram = await next_item(datagrams, 20)
            while exit_code() is None:
                ann.send_datagram(audio_datagram(0, 2, b"from the parent"))
                await asyncio.sleep(0.05)
        finally:
            # A child that is stuck would hold this process's pipes open.
            if exit_code() is None:
                if how == "os.fork":
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                else:
                    child.kill()
                    child.join()
        assert exit_code() == 0
        assert carl_datagram.peer_id != ann_id


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["close", "throw"])
async def test_an_awaitable_closed_or_thrown_into_under_a_task_ends_it_as_a_coroutine_does(how):
    """Side by side with a native coroutine waiting in the same place, on an
    asyncio.Queue: what the caller of close()/throw() sees, then how the task
    that was awaiting ends."""

    async def outcome(awaitable):
        task = asyncio.ensure_future(awaitable)
        await asyncio.sleep(0.01)
        try:
            said = awaitable.close() if how == "close" else awaitable.throw(LookupError("thrown"))
        except LookupError as e:
            said = e.args
        await asyncio.wait([task], timeout=1)
        if not task.done():
            task.cancel()
            return said, "pending"
        error = task.exception()
        return said, type(error), str(error).replace("coroutine", "awaitable")

    async with RavoConnectionPool() as pool:
        room = join_silent(pool)
        native = await outcome(asyncio.Queue().get())
        ours = await outcome(room.joined())
    assert native == (None if how == "close" else ("thrown",), RuntimeError, "cannot reuse already awaited awaitable")
    assert ours == native


@pytest.mark.asyncio
@pytest.mark.parametrize("misuse", ["await it too", "make a task of it too", "throw nothing", "send a value first"])
async def test_misusing_an_awaitable_leaves_the_task_that_awaits_it_as_a_coroutine_does(api_server, misuse):
    """Side by side with a native coroutine waiting in the same place, on an
    asyncio.Queue: what the misuser gets, then what the task that awaits
    gets once an item comes."""

    async def call(method, *args):
        return method(*args)

    async def awaits(awaitable):
        return await awaitable

    def ended(task):
        if not task.done():
            task.cancel()
            return "pending"
        error = task.exception()
        return "item" if error is None else (type(error), str(error).replace("coroutine", "awaitable"))

    async def outcome(make, deliver):
        awaitable = make()
        if misuse == "send a value first":
            misuser = asyncio.ensure_future(call(awaitable.send, 1))
            await asyncio.wait([misuser])
        task = asyncio.ensure_future(awaitable)
        await asyncio.sleep(0.01)
        if misuse == "await it too":
            misuser = asyncio.ensure_future(awaits(awaitable))
        elif misuse == "make a task of it too":
            misuser = asyncio.ensure_future(awaitable)
        elif misuse == "throw nothing":
            misuser = asyncio.ensure_future(call(awaitable.throw))
        await asyncio.sleep(0.01)
        deliver()
        await asyncio.wait([task, misuser], timeout=2)
        return ended(misuser), ended(task)

    queue = asyncio.Queue()
    native = await outcome(queue.get, lambda: queue.put_nowait("item"))
    async with RavoConnectionPool() as pool:
        room, own_id = await join(pool, api_server)
        datagram = audio_datagram(7, 1, b"item")[1:].hex()  # the server adds the session prefix
        ours = await outcome(room.datagrams().__anext__,
                             lambda: api_server.send(cmd="send_datagram", peer_id=own_id, hex=datagram))
    misuser_gets = {
        "await it too": (RuntimeError, "awaitable is being awaited already"),
        "make a task of it too": (RuntimeError, "cannot reuse already awaited awaitable"),
        "throw nothing": (TypeError, "throw expected at least 1 argument, got 0"),
        "send a value first": (TypeError, "can't send non-None value to a just-started awaitable"),
    }
    assert native == (misuser_gets[misuse], "item")
    # A task made of a coroutine drives it past the check of `await`: a
    # second one waits beside the first and fails after it. Ours is refused
    # at once, as `await` is.
    if misuse == "make a task of it too":
        native = ((RuntimeError, "awaitable is being awaited already"), "item")
    assert ours == native


@pytest.mark.asyncio
async def test_an_awaitable_is_named_for_what_it_awaits_and_weakly_referable():
    async with RavoConnectionPool() as pool:
        room = join_silent(pool)
        made = [
            (room.joined(), "RavoRoom.joined"),
            (room.datagrams().__anext__(), "RavoDatagramStream.__anext__"),
            (room.rpcs().__anext__(), "RavoRpcStream.__anext__"),
            (room.sockets().__anext__(), "RavoSocketStream.__anext__"),
            (pool.__aenter__(), "RavoConnectionPool.__aenter__"),
            (pool.__aexit__(None, None, None), "RavoConnectionPool.__aexit__"),
        ]
        for awaitable, qualname in made:
            assert (awaitable.__qualname__, awaitable.__name__) == (qualname, qualname.split(".")[1])
            assert weakref.ref(awaitable)() is awaitable
            task = asyncio.ensure_future(awaitable)
            assert f" coro=<{qualname}()>" in repr(task)
            task.cancel()


class ChildWorkFailed(Exception):
    pass


@pytest.mark.parametrize("loop_factory", [asyncio.new_event_loop, uvloop.new_event_loop], ids=["asyncio", "uvloop"])
@pytest.mark.parametrize("child_work", ["returns", "raises"])
def test_children_forked_inside_a_coroutine_leave_the_parents_stream_answered(api_server, child_work, loop_factory):
    """Each child's runner cleans up and closes the loop it inherited while
    the parent, busy waiting for it, does not run that loop; the parent reads
    on through every fork, as an asyncio.Queue fed from a thread does."""
    parent = os.getpid()
    forks = 20

    async def main():
        loop = asyncio.get_running_loop()
        # Ended without awaiting: an await on the room would hang the test
        # once its stream stopped being answered.
        ann_pool, bob_pool = RavoConnectionPool(), RavoConnectionPool()
        try:
            ann, _ = await join(ann_pool, api_server)
            bob, _ = await join(bob_pool, api_server)
            queue: asyncio.Queue = asyncio.Queue()
            got = {"room": 0, "queue": 0}

            async def read_room():
                async for _ in ann.datagrams():
                    got["room"] += 1

            async def read_queue():
                while True:
                    await queue.get()
                    got["queue"] += 1

            stop = threading.Event()

            def feed():
                n = 0
                while not stop.is_set():
                    bob.send_datagram(audio_datagram(0, n, b"fed"))
                    loop.call_soon_threadsafe(queue.put_nowait, n)
                    n += 1
                    time.sleep(0.002)

            readers = [asyncio.create_task(read_room()), asyncio.create_task(read_queue())]
            exit_codes = []
            feeder = threading.Thread(target=feed)
            feeder.start()
            try:
                for n in range(forks + 1):
                    before = dict(got)
                    deadline = time.monotonic() + 10
                    await until(lambda: min(got[k] - before[k] for k in got) > 5 or time.monotonic() > deadline)
                    assert min(got[k] - before[k] for k in got) > 5, f"after {n} forks: {before} then {got}"
                    if n == forks:
                        break
                    made_before = ann.datagrams().__anext__()
                    pid = os.fork()
                    if pid == 0:
                        time.sleep(0.02)  # the child's work, while items arrive
                        with pytest.raises(RavoError, match=FOREIGN):
                            made_before.send(None)
                        if child_work == "raises":
                            raise ChildWorkFailed
                        return
                    exit_codes.append(reaped(pid))
                    made_before.close()
            finally:
                stop.set()
                feeder.join()
                for reader in readers:
                    reader.cancel()
            assert exit_codes == [0] * forks
        finally:
            ann_pool.shutdown()
            bob_pool.shutdown()

    code = 1
    try:
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            runner.run(main())
        code = 0
    except ChildWorkFailed:
        code = 0
    except BaseException:
        if os.getpid() == parent:
            raise
        traceback.print_exc()
    finally:
        if os.getpid() != parent:
            os._exit(code)


def joined_here(how: str, gateway: str, token: str, direct: dict) -> int:
    """Joins through the gateway, or straight with a cipher, in a pool made
    in this process; the peer id the room gave."""

    async def main():
        async with RavoConnectionPool() as pool:
            if how == "gateway":
                room = pool.join_room(gateway, token=token, parameters=INSECURE)
            else:
                room = pool.join_room("gw", authorization=direct, cipher=RavoCipher("password"))
            own_id, _, _ = await within(room.joined())
            return own_id

    return asyncio.run(main())


@pytest.mark.parametrize("how", ["gateway", "cipher"])
@pytest.mark.parametrize("where", ["child", "grandchild", "fork pool worker"])
def test_a_forked_process_and_its_own_child_join_through_the_gateway_and_with_a_cipher(api_server, where, how):
    """Forked while the parent's pool runs a room whose cipher it bound: each
    lock that fork() held must be free in the child and in a grandchild."""
    args = (how, api_server.gateway, api_server.gateway_token(), api_server.direct())
    pool = RavoConnectionPool()
    try:
        room = pool.join_room("gw", authorization=api_server.direct(rid="r2"), cipher=RavoCipher("password"))

        async def parent_joined():
            await within(room.joined())

        asyncio.run(parent_joined())
        if where == "child":
            assert forked_exit_code(lambda: joined_here(*args)) == 0
        elif where == "grandchild":
            assert forked_exit_code(lambda: forked_exit_code(lambda: joined_here(*args), 10) == 0) == 0
        else:
            with multiprocessing.get_context("fork").Pool(1) as workers:  # killed at the end
                assert workers.apply_async(joined_here, args).get(timeout=20) > 0
    finally:
        pool.shutdown()


@pytest.mark.asyncio
async def test_user_code_runs_only_on_the_applications_threads(api_server, monkeypatch):
    ran_on = []  # threads that ran a finaliser or the unraisable hook
    monkeypatch.setattr("sys.unraisablehook", lambda report: ran_on.append(threading.current_thread().name))

    class Witness:
        def __del__(self):
            ran_on.append(threading.current_thread().name)

    witness = contextvars.ContextVar("witness")
    async with RavoConnectionPool() as pool:
        room, _ = await join(pool, api_server)

        # Awaitables made on another loop, in a context that holds the last
        # reference to a witness, left unawaited while that loop closes.
        def other_loop():
            async def make_and_leave():
                witness.set(Witness())
                for _ in range(20):
                    room.joined()
                    room.rpcs().__anext__()

            loop = asyncio.new_event_loop()
            loop.run_until_complete(make_and_leave())
            loop.close()

        thread = threading.Thread(target=other_loop, name="application")
        thread.start()
        await asyncio.to_thread(thread.join)
        await asyncio.sleep(0.3)
        gc.collect()
    assert ran_on and set(ran_on) <= {"application", threading.current_thread().name}


def test_a_forked_child_keeps_the_descriptors_it_reuses(api_server, tmp_path):
    """The module never touches a number it no longer owns: not in a child
    that closes and reuses its bells' numbers, nor in the processes that
    child forks (tests/reused_descriptors.py says what it does)."""
    script = pathlib.Path(__file__).with_name("reused_descriptors.py")
    ran = subprocess.run([sys.executable, str(script), json.dumps(api_server.direct()), str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr

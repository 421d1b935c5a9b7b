"""The fixtures that start the test servers and the probes: a process whose
start fails is stopped by that start, since the fixture never gets the
object to stop it at the end of the test."""

import pytest

from room_server.api_fixtures import api_servers  # noqa: F401
from room_server.fixtures import LineProcess, room_servers  # noqa: F401
from room_server.join_fixtures import room_join_servers  # noqa: F401
from room_server.room_fixtures import room_probe  # noqa: F401


class StartFailed(Exception):
    pass


@pytest.mark.parametrize(
    "fixture, arguments, ready",
    [
        ("room_servers", {}, "listening"),
        # Each subclass waits for more once its process is up.
        ("api_servers", {}, "gateway"),
        ("room_join_servers", {"gateway": True}, "gateway"),
        ("room_probe", {}, "created"),
    ],
    ids=["RoomServer", "ApiServer", "RoomJoinServer", "RoomProbe"],
)
def test_a_process_whose_start_fails_is_stopped(request, monkeypatch, fixture, arguments, ready):
    # The wait for `ready` fails, as one that runs out of time on a loaded
    # machine does.
    started = []
    wait_event = LineProcess.wait_event

    def failing(process, name, *args, **kwargs):
        if name != ready:
            return wait_event(process, name, *args, **kwargs)
        started.append(process.proc)
        raise StartFailed(name)

    monkeypatch.setattr(LineProcess, "wait_event", failing)
    start = request.getfixturevalue(fixture)
    try:
        with pytest.raises(StartFailed):
            start(**arguments)
        (proc,) = started
        assert proc.poll() is not None, f"{proc.args} still runs"
    finally:
        for proc in started:  # what a start that fails to stop it leaves
            proc.kill()
            proc.wait()

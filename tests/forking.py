"""Children for the tests of what survives fork(): run work in one and wait
for it without running any event loop, killing one that is stuck."""

from __future__ import annotations

import os
import signal
import time
import traceback


def reaped(pid: int, timeout: float = 20) -> int | None:
    """The child's exit code, waited for without running any event loop;
    None after killing a child that is stuck."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def forked_exit_code(work, timeout: float = 20) -> int | None:
    """The exit code of a child that ran work(), 0 when it returned true;
    None after killing a child that is stuck."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if work() else 1
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    return reaped(pid, timeout)

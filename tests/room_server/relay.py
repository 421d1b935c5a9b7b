"""A UDP relay on 127.0.0.1 for tests that need a network with some delay
between our client and a test server: every datagram is passed on after
`delay`, each way, and what the server sends can be held back from any
moment on, so that an answer the server has just sent never arrives.

    async with DelayingRelay(("127.0.0.1", server_port), 0.05) as relay:
        ...  # the client connects to 127.0.0.1:relay.port
        relay.hold_answers()
"""

from __future__ import annotations

import asyncio


class _Upstream(asyncio.DatagramProtocol):
    """The relay's socket towards the server for one client address."""

    def __init__(self, relay: "DelayingRelay", client: tuple):
        self.relay = relay
        self.client = client

    def datagram_received(self, data: bytes, addr) -> None:
        self.relay.answer(data, self.client)


class DelayingRelay(asyncio.DatagramProtocol):
    def __init__(self, server: tuple[str, int], delay: float):
        self.server = server
        self.delay = delay
        self.held = False
        self.port = 0
        self._front: asyncio.DatagramTransport | None = None
        self._upstreams: dict[tuple, asyncio.Future] = {}

    async def __aenter__(self) -> "DelayingRelay":
        loop = asyncio.get_running_loop()
        self._front, _ = await loop.create_datagram_endpoint(lambda: self, local_addr=("127.0.0.1", 0))
        self.port = self._front.get_extra_info("sockname")[1]
        return self

    async def __aexit__(self, *exc) -> None:
        self._front.close()
        for upstream in self._upstreams.values():
            if upstream.done() and not upstream.exception():
                upstream.result()[0].close()
            else:
                upstream.cancel()

    def hold_answers(self) -> None:
        """From now on nothing reaches the clients, not even what is under way."""
        self.held = True

    # From a client: on to the server, through that client's own upstream socket.
    def datagram_received(self, data: bytes, addr) -> None:
        loop = asyncio.get_running_loop()
        if addr not in self._upstreams:
            self._upstreams[addr] = asyncio.ensure_future(
                loop.create_datagram_endpoint(lambda: _Upstream(self, addr), remote_addr=self.server))
        loop.call_later(self.delay, self._to_server, self._upstreams[addr], data)

    @staticmethod
    def _to_server(upstream: asyncio.Future, data: bytes) -> None:
        if upstream.done():
            if not upstream.cancelled() and not upstream.exception():
                upstream.result()[0].sendto(data)
        else:
            upstream.add_done_callback(lambda _: DelayingRelay._to_server(upstream, data))

    def answer(self, data: bytes, client: tuple) -> None:
        asyncio.get_running_loop().call_later(self.delay, self._to_client, data, client)

    def _to_client(self, data: bytes, client: tuple) -> None:
        if not self.held and not self._front.is_closing():
            self._front.sendto(data, client)

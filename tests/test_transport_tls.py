"""The TLS verification modes of our QUIC client against the aioquic server."""

import pytest

from room_server.fixtures import room_servers, transport_probe  # noqa: F401

RELAX_NONE = None
RELAX_HOSTNAMES = '{"allow_invalid_hostnames": true}'
RELAX_CERTIFICATES = '{"allow_invalid_certificates": true}'


@pytest.mark.parametrize("cert, names, options, ok", [
    ("ca", "localhost,127.0.0.1", RELAX_NONE, True),
    ("ca", "other.example", RELAX_NONE, False),
    ("ca", "other.example", RELAX_HOSTNAMES, True),
    ("self-signed", "localhost", RELAX_NONE, False),
    ("self-signed", "localhost", RELAX_HOSTNAMES, False),
    ("self-signed", "other.example", RELAX_CERTIFICATES, True),
    ("self-signed", "localhost", "[true, false]", True),
])
def test_verification_modes(room_servers, transport_probe, cert, names, options, ok):
    server = room_servers("--cert", cert, "--cert-names", names)
    args = ["--ca", server.ca]
    if options:
        args += ["--options", options]
    probe = transport_probe(*args, "quic", server.url())
    if ok:
        assert probe.wait_event("connected")["alpn"] == "h3"
    else:
        error = probe.wait_event("error")
        assert error["text"].startswith("failed to secure connection because invalid peer certificate")


def test_an_ip_literal_host_is_checked_against_the_address(room_servers, transport_probe):
    server = room_servers("--cert-names", "127.0.0.1")
    probe = transport_probe("--ca", server.ca, "quic", server.url(host="127.0.0.1"))
    assert probe.wait_event("connected")["alpn"] == "h3"


def test_a_server_without_h3_fails_the_connect_without_retry(room_servers, transport_probe):
    server = room_servers("--alpn", "hq-interop")
    probe = transport_probe("--ca", server.ca, "--trace", "quic", server.url())
    error = probe.wait_event("error")
    assert error["text"].startswith("failed to secure connection because ")
    attempts = [e for e in probe.drain() if e.get("message", "").startswith("trying to establish")]
    assert len(attempts) == 1


def test_tls_secrets_are_never_written_to_sslkeylogfile(room_servers, tmp_path):
    import os
    import subprocess

    from room_server.fixtures import find_probe

    server = room_servers()
    keys = tmp_path / "keys.txt"
    out = subprocess.run([str(find_probe("transport_probe")), "--ca", server.ca, "quic", server.url()],
                         capture_output=True, text=True, timeout=30,
                         env={**os.environ, "SSLKEYLOGFILE": str(keys)})
    assert '"connected"' in out.stdout
    assert not keys.exists()


@pytest.mark.parametrize("host, address", [("localhost", "127.0.0.1"), ("[::1]", "::1")])
def test_trace_events_of_a_connect(room_servers, transport_probe, host, address):
    import re
    import socket

    server = room_servers("--host", address)
    probe = transport_probe("--ca", server.ca, "--trace", "quic", server.url(host=host))
    probe.wait_event("connected")
    traces = [e["message"] for e in probe.drain()
              if e.get("event") == "log" and e["target"] == "weft_common::quic::connect"]
    bare = host.strip("[]")
    at = f"[{address}]:{server.port}" if ":" in address else f"{address}:{server.port}"
    # Whatever the hosts file gives the name (localhost is ::1 as well on
    # some systems), the client tries IPv4 first; an address the server is
    # not on is tried 50 ms later, beside the attempt that succeeds.
    system = [sockaddr[0] for *_, sockaddr in socket.getaddrinfo(bare, server.port, type=socket.SOCK_DGRAM)]
    assert traces[0] == f"trying to resolve '{bare}:{server.port}'"
    resolved = traces[1].removeprefix(f"resolved '{bare}' to ").split(", ")
    assert (resolved[0], sorted(resolved)) == (address, sorted(system)), traces[1]
    assert traces[2] == f"trying to establish connection to '{bare}' at {at}"
    assert re.fullmatch(r"created endpoint with local address (0\.0\.0\.0|\[::\]):\d+", traces[3])
    assert [trace for trace in traces[4:] if at in trace][:1] == [f"established connection to '{bare}' at {at}"]

"""The gateway HTTP client against a local HTTPS server (Python's ssl) and a
local CONNECT proxy, driven through the transport_probe."""

import http.server
import json
import os
import select
import socket
import ssl
import subprocess
import threading

import pytest

from room_server.fixtures import find_probe
from room_server.server import make_certificates

BODY = '{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers with a room token; the paths /huge and /huge-chunked answer
    with a body of 2 MiB instead. Connections are kept alive."""

    protocol_version = "HTTP/1.1"
    requests: list = []

    def do_POST(self):  # noqa: N802
        length = int(self.headers.get("content-length", 0))
        body = self.rfile.read(length).decode()
        Recorder.requests.append({
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
            "alpn": self.connection.selected_alpn_protocol(),
            "client_port": self.client_address[1],
        })
        if self.path.startswith("/huge"):
            self.send_huge(chunked=self.path == "/huge-chunked")
            return
        reply = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"token": "room-token"}}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def send_huge(self, chunked: bool):
        piece = b"x" * 65536
        self.send_response(200)
        self.send_header("content-type", "application/json")
        if chunked:
            self.send_header("transfer-encoding", "chunked")
        else:
            self.send_header("content-length", str(32 * len(piece)))
        self.end_headers()
        try:
            for _ in range(32):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client gave up, as it should
        self.close_connection = True

    def log_message(self, *args):
        pass


@pytest.fixture
def https_server(tmp_path):
    ca, cert, key = make_certificates(str(tmp_path), "ca", ["localhost", "127.0.0.1"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    Recorder.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1], ca
    server.shutdown()
    server.server_close()


class ConnectProxy:
    """A minimal HTTP CONNECT proxy that records the targets it tunnels to."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.targets: list[str] = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.tunnel, args=(client,), daemon=True).start()

    def tunnel(self, client):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = client.recv(4096)
            if not chunk:
                return
            request += chunk
        method, target, _ = request.split(b"\r\n")[0].decode().split(" ")
        self.targets.append(f"{method} {target}")
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        sockets = [client, upstream]
        while True:
            readable, _, _ = select.select(sockets, [], [], 5)
            if not readable:
                break
            for s in readable:
                data = s.recv(65536)
                if not data:
                    client.close()
                    upstream.close()
                    return
                (upstream if s is client else client).sendall(data)

    def close(self):
        self.listener.close()


def run_probe(args, env):
    out = subprocess.run([str(find_probe("transport_probe")), *args], capture_output=True, text=True,
                         timeout=30, env=env)
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra)
    return env


def post_args(url, ca, *extra):
    return ["--ca", ca, "http-post", url, "--header", "content-type:application/json",
            "--header", "authorization:Bearer tok", "--body", BODY, *extra]


def test_post_reaches_the_server_with_our_headers(https_server):
    port, ca = https_server
    events = run_probe(post_args(f"https://localhost:{port}/gw?x=1", ca), clean_env())
    assert events[0]["event"] == "no_client_yet"
    assert events[-1] == {"event": "response", "status": 200,
                          "body": '{"jsonrpc": "2.0", "id": 1, "result": {"token": "room-token"}}'}
    (request,) = Recorder.requests
    assert request["path"] == "/gw?x=1"
    assert request["body"] == BODY and len(BODY) == 72
    assert request["headers"]["user-agent"] == "weft-client-lib/2.1.0"
    assert request["headers"]["content-type"] == "application/json"
    assert request["headers"]["authorization"] == "Bearer tok"
    assert request["alpn"] == "http/1.1"


def test_a_proxy_from_the_environment_is_used(https_server):
    port, ca = https_server
    proxy = ConnectProxy()
    try:
        env = clean_env(HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}")
        events = run_probe(post_args(f"https://localhost:{port}/", ca), env)
        assert events[-1]["event"] == "response"
        assert proxy.targets == [f"CONNECT localhost:{port}"]
        assert len(Recorder.requests) == 1
    finally:
        proxy.close()


def test_a_configured_proxy_replaces_the_environment(https_server):
    port, ca = https_server
    proxy = ConnectProxy()
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))  # bound, never listening: a proxy that refuses
    try:
        env = clean_env(HTTPS_PROXY=f"http://127.0.0.1:{dead.getsockname()[1]}")
        events = run_probe(post_args(f"https://localhost:{port}/", ca,
                                     "--config-proxy", f"http://127.0.0.1:{proxy.port}"), env)
        assert events[-1]["event"] == "response"
        assert proxy.targets == [f"CONNECT localhost:{port}"]
    finally:
        dead.close()
        proxy.close()


def test_an_invalid_configured_proxy_is_logged_and_ignored(https_server):
    port, ca = https_server
    events = run_probe(post_args(f"https://localhost:{port}/", ca, "--config-proxy", "::not a url"), clean_env())
    errors = [e for e in events if e.get("event") == "log"]
    assert errors[0]["level"] == "ERROR"
    assert errors[0]["target"] == "weft_common::http"
    assert errors[0]["message"].startswith("ignoring invalid value for http_client.proxy (::not a url); ")
    assert events[-1]["event"] == "response"


def test_an_untrusted_server_fails_the_request(https_server, tmp_path):
    port, _ = https_server
    os.makedirs(tmp_path / "other")
    other_ca, _, _ = make_certificates(str(tmp_path / "other"), "ca", ["localhost"])
    events = run_probe(post_args(f"https://localhost:{port}/", other_ca), clean_env())
    assert events[-1]["event"] == "error"
    assert events[-1]["text"].startswith(f"error sending request for url (https://localhost:{port}/): ")
    assert Recorder.requests == []


def test_tls_secrets_are_never_written_to_sslkeylogfile(https_server, tmp_path):
    port, ca = https_server
    keys = tmp_path / "keys.txt"
    events = run_probe(post_args(f"https://localhost:{port}/", ca), clean_env(SSLKEYLOGFILE=str(keys)))
    assert events[-1]["event"] == "response"
    assert not keys.exists()


def test_posts_on_one_cache_share_one_connection(https_server):
    port, ca = https_server
    events = run_probe(post_args(f"https://localhost:{port}/", ca, "--repeat", "3"), clean_env())
    assert [e["event"] for e in events if e["event"] != "no_client_yet"] == ["response"] * 3
    assert len({r["client_port"] for r in Recorder.requests}) == 1


@pytest.mark.parametrize("path", ["/huge", "/huge-chunked"])
def test_an_oversized_body_fails_the_request(https_server, path):
    port, ca = https_server
    events = run_probe(post_args(f"https://localhost:{port}{path}", ca), clean_env())
    assert events[-1] == {"event": "error", "text": f"error sending request for url (https://localhost:{port}{path}): "
                                                    "response body larger than 1048576 bytes"}

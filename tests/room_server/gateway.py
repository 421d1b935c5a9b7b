"""The test gateway: JSON-RPC 2.0 over HTTPS (HTTP/1.1; plain HTTP with
room.py --gateway-plain), as the room client asks it for a room token.

A POST whose bearer token reads as a token with the "gateway" audience (or
none) and whose body is the "Connect" call gets a room token for the same
user and rooms, with audience "sfu", a customer id and the room server's
address, signed with a key made at start (EdDSA, PyJWT). Anything else gets
a JSON-RPC error. Connections are kept alive for further requests (HTTP/1.1)
unless --gateway-close asks to close each after its answer. Each connection
and each request is reported:
  {"event": "gateway_connection"}
  {"event": "gateway_request", "method", "target", "headers": [[k, v]...], "body"}
The reply can be scripted at start (room.py --gateway-reply MODE):
  "token" (default), "error:<message>", "raw:<text>", "status:<n>:<text>",
  "stall" (connections are accepted, and then nothing is said: no TLS, no answer)
"""

from __future__ import annotations

import asyncio
import base64
import json
import ssl
import time

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import server

_key = Ed25519PrivateKey.generate()
mode = "token"
close_each = False


def claims_of(token: str):
    try:
        part = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
    except (IndexError, ValueError):
        return None


def room_token(claims: dict, address: str) -> str:
    payload = {
        "uid": claims.get("uid", "user"),
        "cid": "test-customer",
        "rid": claims.get("rid", "room"),
        "adr": address,
        "sub": "connect",
        "aud": "sfu",
        "exp": int(time.time()) + 3600,
    }
    return jwt.encode(payload, _key, algorithm="EdDSA", headers={"kid": "gateway"})


def answer(headers: dict, body: bytes, address: str) -> tuple[int, bytes]:
    if mode.startswith("raw:"):
        return 200, mode[len("raw:"):].encode()
    if mode.startswith("status:"):
        _, status, text = mode.split(":", 2)
        return int(status), text.encode()
    if mode.startswith("error:"):
        reply = {"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": mode[len("error:"):]}}
        return 200, json.dumps(reply).encode()
    try:
        call = json.loads(body)
    except ValueError:
        call = None
    auth = headers.get("authorization", "")
    claims = claims_of(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
    aud = claims.get("aud") if claims else None
    audiences = aud if isinstance(aud, list) else [aud] if aud else ["gateway"]
    if not isinstance(call, dict) or call.get("method") != "Connect":
        reply = {"jsonrpc": "2.0", "id": None, "error": {"code": -32601, "message": "unknown method"}}
    elif claims is None or "gateway" not in audiences:
        reply = {"jsonrpc": "2.0", "id": call.get("id"), "error": {"code": -32001, "message": "invalid token"}}
    else:
        reply = {"jsonrpc": "2.0", "id": call.get("id"), "result": {"token": room_token(claims, address)}}
    return 200, json.dumps(reply).encode()


async def serve(host: str, cert: str, key: str, address: str, plain: bool = False) -> int:
    """Starts the gateway on a free port of host (over plain HTTP with
    `plain`); returns the port."""
    context = None
    if not plain:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        server.emit("gateway_connection")
        if mode == "stall":
            await reader.read()  # until the client gives up
            writer.close()
            return
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                header_list = [line.split(":", 1) for line in lines[1:] if ":" in line]
                header_list = [[k.strip().lower(), v.strip()] for k, v in header_list]
                headers = dict(header_list)
                body = await reader.readexactly(int(headers.get("content-length", "0")))
                server.emit("gateway_request", method=method, target=target, headers=header_list,
                            body=body.decode("utf-8", "replace"))
                status, data = answer(headers, body, address)
                connection = "close" if close_each else "keep-alive"
                writer.write(
                    f"HTTP/1.1 {status} X\r\ncontent-type: application/json\r\ncontent-length: {len(data)}\r\n"
                    f"connection: {connection}\r\n\r\n".encode() + data
                )
                await writer.drain()
                if close_each:
                    break
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError):
            pass
        except asyncio.CancelledError:
            # The server is stopping. Python 3.11's stream server reports a
            # handler that ends cancelled as an error in its callback.
            pass
        finally:
            writer.close()

    gateway_server = await asyncio.start_server(handle, host, 0, ssl=None if mode == "stall" else context)
    return gateway_server.sockets[0].getsockname()[1]

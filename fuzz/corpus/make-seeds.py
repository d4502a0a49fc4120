#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/), small hand-made inputs
in the shapes the tests use. Inputs kept from findings live beside them as crash-*; this script
never removes those. Run it again after changing a seed here."""

import base64
import hashlib
import json
import os
from pathlib import Path

HERE = Path(__file__).resolve().parent


def write(target, name, data):
    folder = HERE / target
    folder.mkdir(exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def js(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


b64 = lambda raw: base64.b64encode(raw).decode()
digest = lambda raw: b64(hashlib.blake2b(raw, digest_size=64).digest())

entry = {"id": "e1", "name": "Mail", "username": "ann", "password": "s3cret", "url": "https://mail.example",
         "notes": "%remove%", "createdAt": 1760000000000}
vault = {"id": "v1", "ownerId": "u1", "name": "Private", "icon": "vpn_key", "createdAt": 1760000000000,
         "passwordHash": "", "share": False, "entries": [entry]}
shared = {"shareId": "s1", "id": "v2", "ownerId": "u2", "name": "Team", "icon": "LOCK_OPEN",
          "createdAt": 1760000000000, "joinedAt": 1760000100000, "passwordHash": "$2b$10$abc", "share": True,
          "entries": [entry, {**entry, "id": "e2", "notes": 5}, {**entry, "id": "e3"}]}

# envelope_open: 0 + an envelope as it arrives; 1 + a plaintext sealed by the target.
tag = list(range(16))
for i, env in enumerate([
    {"ciphertext": b64(b"0123456789"), "iv": b64(bytes(16)), "tag": {"data": tag}},
    {"ciphertext": b64(b"{}"), "iv": b64(bytes(16)), "tag": b64(bytes(16))},
    {"ciphertext": "", "iv": b64(bytes(12)), "tag": {"data": tag[:15], "type": "Buffer"}},
    {"ciphertext": "YQ==", "iv": "YQ=", "tag": {"data": [256] + tag[1:]}},
    {"ciphertext": "YR==", "iv": b64(bytes(16)), "tag": {"data": [-1] + tag[1:]}},
    {"iv": b64(bytes(16)), "tag": {"data": tag}},
]):
    write("envelope_open", f"wire-{i}", b"\x00" + js(env).encode())
for i, plain in enumerate(["{}", '{"message":"Grüße 😀","target":"email"}', "[]", '"text"', '{"a":{"b":[1,2.5,null]}}',
                           '{"a":1,"a":2}', "\ufeff{}", '{"x":"\\ud83d\\ude00"}', "{} x", "{\"a\":\"\xff\"}"]):
    write("envelope_open", f"sealed-{i}", b"\x01" + plain.encode("utf-8", "surrogateescape"))

# json_text
for i, text in enumerate([
    "{}", "[]", "0", "-0", "-0.0", "1e308", "1e309", "1e-400", "18446744073709551615", "18446744073709551616",
    "-9223372036854775808", "-9223372036854775809", "1.5E+3", "0.1", "01", "1.", ".5", "true", "nul",
    '"\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/"', '"\\udc00"', '"\\ud800x"', '"tab\there"',
    '{"a":1,"a":[2],"b":{"a":null}}', " \r\n\t[1 , 2 ]\n", "\ufeff[1]", "[1,]", '{"a" 1}', "[" * 5 + "]" * 5,
    '"0123456789abcdef0123456789abcdef\\n0123456789abcdef"', '"ü0123456789abcdef0123456789"',
]):
    write("json_text", f"seed-{i}", text.encode())
write("json_text", "nul-after", b"{}\x00garbage")
write("json_text", "bad-utf8", b'["\xc3\x28"]')
write("json_text", "deep", b"[" * 1001 + b"]" * 1001)

# form_decode: form bodies, single segments and request targets
for i, text in enumerate([
    "ciphertext=YWJj%2B%2F%3D&iv=AAAAAAAAAAAAAAAAAAAAAA%3D%3D&tag=AAECAwQFBgcICQoLDA0ODw%3D%3D",
    "a=1&&b=2", "a&=b&c=", "%zz=1", "x=%4", "+%20+=%2B", "name=Gr%C3%BC%C3%9Fe", "=",
    "/vaults/a%2Fb/add", "/vaults/v1/e1?x=1#y", "/", "//", "/auth/login", "vaults/x", "/%2E%2E/x", "/a%00b",
]):
    write("form_decode", f"seed-{i}", text)

# api_answer: flags byte (piece size, connection end, sealed body) + the answer's bytes
sealed_answer = js({"encrypted": {"ciphertext": b64(b"{}"), "iv": b64(bytes(16)), "tag": {"data": tag}}})
answers = [
    (0x00, f"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {len(sealed_answer)}\r\n\r\n{sealed_answer}"),
    (0x03, "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n"),
    (0x17, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>Bad gateway</html>"),
    (0x10, "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=\"latin1\"\r\n\r\n\"caf\xe9\""),
    (0x01, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"),
    (0x02, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"),
    (0x05, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4;ext=1\r\n[1,2\r\n1\r\n]\r\n0\r\nTrailer: x\r\n\r\n"),
    (0x00, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nnull"),
    (0x00, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-16\r\nContent-Length: 4\r\n\r\n[\x001\x00"),
    (0x12, "HTTP/1.1 503 Service Unavailable\r\nX: y\r\n\r\n{\"message\":\"clear\"}"),
    (0x00, "HTTP/1.1 101 Switching Protocols\r\n\r\n"),
    (0x80, '{"message":"sealed here"}'),
    (0x80, "[1]"),
]
for i, (flags, text) in enumerate(answers):
    write("api_answer", f"seed-{i}", bytes([flags]) + text.encode("latin-1"))

# records
for i, value in enumerate([
    vault, shared, entry, {**vault, "entries": "none"}, {**vault, "entries": [entry, 1]},
    {k: v for k, v in shared.items() if k != "joinedAt"}, {**vault, "createdAt": -1}, {**vault, "createdAt": 8.64e18},
    {"vaults": [vault], "vault_shares": [shared]}, {"vaults": [], "vault_shares": [{"id": 1}]},
    {"token": "t", "user": {"id": "u1", "email": "ann@example.org", "createdAt": 1760000000000}},
    {"name": "n", "icon": "star_border", "password": None}, {"name": "n", "username": "u", "password": "p", "url": None},
    {"share": True, "code": {"value": "abc", "expire": 1760000600000}}, {"share": False, "code": None},
    {"own_password_required": True, "icon": "wifi_lock"},
]):
    write("records", f"seed-{i}", js(value))

# key_value_store: flags (1: no store file, 2: no backup), where the store's bytes end (2 bytes), both files
store_cases = [
    (0, '{"authToken":"enc:abc","authTokenSign":1760000000000,"keepLoggedIn":true}', '{"useDarkTheme":false}'),
    (0, '{"authToken":"enc:ab', '{"language_code":"DE","country_code":"de"}'),
    (0, "", '{"keepLoggedIn":false}'),
    (0, "[1]", "not json"),
    (1, "", '{"a":1}'),
    (2, '{"a":"\\u00fc"}', ""),
    (3, "", ""),
    (0, "{}\x00junk", "{}"),
]
for i, (flags, stored, backup) in enumerate(store_cases):
    raw = stored.encode()
    write("key_value_store", f"seed-{i}", bytes([flags, len(raw) & 0xFF, len(raw) >> 8]) + raw + backup.encode())

# translations
write("translations", "seed-0", js({"button_text_login": "Login", "info_text_update_available": "Version %version",
                                    "count": 3, "ratio": 0.5, "flag": True, "missing": None, "list": [1, "a"]}))
write("translations", "seed-1", '{"a":"Anmelden","a":null}')
write("translations", "seed-2", "[]")
write("translations", "seed-3", '{"text_title_vaults":"Tresore \\u00fc"')

# live_event: 0 + a frame as it arrives; 1 + an event object sealed by the target
events = [
    {"event": "entry-add", "data": {**entry, "id": "e9"}},
    {"event": "ENTRY-UPDATE", "data": {"id": "e1", "name": "x", "username": "", "password": "p", "url": "%remove%",
                                       "notes": "n"}},
    {"event": "entry-delete", "data": {"id": "e2"}},
    {"event": "name", "data": {"value": "Renamed"}},
    {"event": "sync", "data": {"name": "S", "share": True, "entries": [entry, {**entry, "id": "e1"}, {**entry, "id": "e7"}]}},
    {"event": "sync", "data": {"name": "S", "share": "yes", "entries": []}},
    {"event": 5, "data": {}},
    {"event": "entry-add", "data": {**entry, "createdAt": "today"}},
]
for i, event in enumerate(events):
    write("live_event", f"sealed-{i}", b"\x01" + js(event).encode())
write("live_event", "wire-0", b"\x00" + js({"encrypted": {"ciphertext": "YQ==", "iv": b64(bytes(16)), "tag": {"data": tag}}}).encode())
write("live_event", "wire-1", b"\x00" + b'{"encrypted":"text"}')
write("live_event", "wire-2", b"\x00not json")


# live_event, the connection's bytes: 2 + frames as the service sends them; 6 + the handshake
# answer (for the key "dGhlIHNhbXBsZSBub25jZQ==") and then frames.
def frame(first, payload, length_bytes=0):
    size = len(payload)
    if not length_bytes:
        length_bytes = 1 if size < 126 else 2 if size <= 0xFFFF else 8
    if length_bytes == 1:
        head = bytes([first, size])
    else:
        head = bytes([first, 126 if length_bytes == 2 else 127]) + size.to_bytes(length_bytes, "big")
    return head + payload


message = js({"encrypted": {"ciphertext": "YQ==", "iv": b64(bytes(16)), "tag": {"data": tag}}}).encode()
handshake_answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
connections = [
    frame(0x81, message),
    frame(0x01, message[:10]) + frame(0x89, b"ping") + frame(0x80, message[10:]),
    frame(0x81, b"x" * 300) + frame(0x8A, b"") + frame(0x88, b"\x03\xe8bye"),
    frame(0x82, b"\x00\x01") + frame(0x81, "Grüße".encode()) + frame(0x81, b"\xc3\x28"),
    frame(0x81, b"y" * 5000),
    frame(0x01, "Gr\u00fc".encode()[:3]) + frame(0x80, "Gr\u00fc".encode()[3:]),
]
for i, wire in enumerate(connections):
    write("live_event", f"frames-{i}", b"\x02" + wire)
write("live_event", "handshake-0", b"\x06" + handshake_answer + frame(0x81, message))
write("live_event", "handshake-1", b"\x06" + handshake_answer.replace(b"s3pP", b"x3pP") + frame(0x81, b"{}"))

# update_archive: installed version + 128 (1 byte), then the description
item = {"version": "0.2.0", "shortVersion": 2, "changes": [{"type": "fix", "message": "Faster"}, {"type": None, "message": "x"}],
        "date": "2026-12-01", "mandatory": False, "url": "https://updates.example/apps/tessaly/0.2.0", "platform": "linux"}
archives = [
    {"appName": "Tessaly", "description": "d", "items": [item, {**item, "platform": "windows", "mandatory": True}]},
    {"appName": "Tessaly", "description": "d", "items": [item, {**item, "version": "0.2.1"}]},
    {"appName": "Tessaly", "description": "d", "items": [{**item, "shortVersion": -3}, {**item, "shortVersion": 1.5}]},
    {"appName": "Tessaly", "items": []},
    {"appName": "Tessaly", "description": "d", "items": [{**item, "changes": [{"message": 1}]}]},
]
for i, archive in enumerate(archives):
    write("update_archive", f"seed-{i}", bytes([129]) + js(archive).encode())

# hash_list
files = [{"path": "tessaly.exe", "calculatedHash": digest(b"app"), "length": 3},
         {"path": "qml\\Tessaly\\Main.qml", "calculatedHash": digest(b""), "length": 0}]
lists = [files, files + [{**files[0], "path": "TESSALY.EXE"}], [{**files[0], "path": "..\\evil.dll"}],
         [{**files[0], "path": "update\\x"}], [{**files[0], "calculatedHash": "YWJj"}], [{**files[0], "length": -1}],
         [{**files[0], "path": "a:b"}], [{**files[0], "path": "dir/ok.txt"}], {"files": files}]
for i, value in enumerate(lists):
    write("hash_list", f"seed-{i}", js(value))

# service_request: 0 + the request's bytes; 1 + a head and a JSON body sealed by the target
head = lambda method, path, token="{token}", device="{device}": (
    f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nX-User-Locale: DE_de\r\nX-Device-ID-HASH: {device}\r\n"
    + (f"Authorization: Bearer {token}\r\n" if token else "")
    + "Content-Type: application/x-www-form-urlencoded; charset=utf-8")
calls = [
    ("POST", "/auth/login", None, {"email": "owner@example.org", "password": "correct horse battery"}),
    ("POST", "/auth/register", None, {"email": "new@example.org", "password": "correct horse battery",
                                      "passwordRepeat": "correct horse battery"}),
    ("POST", "/vaults/create", "{token}", {"name": "New", "icon": "vpn_key", "password": ""}),
    ("PATCH", "/vaults/{vault}", "{token}", {"name": "Renamed", "icon": "", "password": "", "remove_password": False}),
    ("POST", "/vaults/{vault}/add", "{token}", {"name": "n", "username": "u", "password": "", "url": "", "notes": ""}),
    ("PATCH", "/vaults/{vault}/{entry}", "{token}", {"name": "x", "username": "", "password": "", "url": "%remove%", "notes": ""}),
    ("PUT", "/vaults/{vault}/share", "{token}", {"share": False}),
    ("POST", "/vaults/{vault}/join", "{token2}", {"singleuse_password": "{share}", "vault_password_hash": "", "icon": ""}),
    ("POST", "/vaults/create", "{token}", [1]),
]
for i, (method, path, token, body) in enumerate(calls):
    device = "{device2}" if token == "{token2}" else "{device}"
    text = js(body).replace('"{share}"', '"{share}"')
    write("service_request", f"sealed-{i}", b"\x01" + (head(method, path, token, device) + "\r\n\r\n" + text).encode())
raw_requests = [
    head("GET", "/vaults") + "\r\n\r\n",
    head("GET", "/auth/check") + "\r\n\r\n",
    head("DELETE", "/vaults/{vault}/{entry}") + "\r\n\r\n",
    head("GET", "/vaults/{vault}/share/new") + "\r\n\r\n",
    head("GET", "/vaults/{vault}/join", "{token2}", "{device2}") + "\r\n\r\n",
    head("DELETE", "/auth/logout") + "\r\n\r\n",
    head("GET", "/vaults/a%2Fb/x%zz") + "\r\n\r\n",
    "POST /auth/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na=b&c\r\n0\r\n\r\n",
    "POST /auth/login HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
    "GET /apps/tessaly/app-archive.json HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /apps/tessaly/v2/hashes.json HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /apps/tessaly/../outside.txt HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /apps/tessaly/%2e%2e/outside.txt HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /vaults/{vault} HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    "HEAD / HTTP/1.0\r\n\r\n",
    "POST /auth/login HTTP/1.1\r\nHost: a\r\nContent-Length: 83\r\n\r\nciphertext=YWJj&iv=AAAAAAAAAAAAAAAAAAAAAA%3D%3D&tag=AAECAwQFBgcICQoLDA0ODw%3D%3D&x=1",
]
for i, text in enumerate(raw_requests):
    write("service_request", f"wire-{i}", b"\x00" + text.encode())


# ws_frames: a piece size, then what a client sends on a live channel (masked frames).
def client_frame(first, payload, mask=b"\xa1\xb2\xc3\xd4", length_bytes=0):
    size = len(payload)
    if not length_bytes:
        length_bytes = 1 if size < 126 else 2 if size <= 0xFFFF else 8
    if length_bytes == 1:
        head = bytes([first, 0x80 | size])
    else:
        head = bytes([first, 0x80 | (126 if length_bytes == 2 else 127)]) + size.to_bytes(length_bytes, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


client_wires = [
    client_frame(0x81, b"hello") + client_frame(0x89, b"ping") + client_frame(0x88, b"\x03\xe8"),
    client_frame(0x01, b"par") + client_frame(0x89, b"") + client_frame(0x80, b"ts") + client_frame(0x8A, b"x"),
    client_frame(0x82, b"b" * 300) + client_frame(0x88, b""),
    client_frame(0x81, b"m" * 5000),
    client_frame(0x81, b"short", length_bytes=2),
    client_frame(0x89, b"p" * 126),
    client_frame(0x88, b"\x03\xed"),
    bytes([0x81, 0x02]) + b"hi",
    client_frame(0x01, b"a" * 3000) + client_frame(0x80, b"a" * 2000),
]
for i, wire in enumerate(client_wires):
    write("ws_frames", f"seed-{i}", bytes([0 if i % 2 == 0 else 3]) + wire)

#!/usr/bin/env python3
"""A scripted WebDAV server for the online-disk connection's error paths.

Prints its port on the first line of stdout, then serves until killed. Every request needs the
given login: Digest over plain HTTP, Basic with --tls or --basic; the root answers PROPFIND with
a one-entry multistatus. --status METHOD=CODE
makes every request of that method (other than the login check of the root) answer CODE;
--listing FILE answers listings with the file's bytes; --stall-put reads a little of a PUT body
and then stops reading; --tls CERT KEY serves HTTPS. It prints "OPEN n" on stderr whenever the
number of open connections changes, and "AUTH scheme" for every request that carries a login.
"""
import argparse
import base64
import hashlib
import http.server
import re
import secrets
import socketserver
import ssl
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--user", default="ann")
ap.add_argument("--password", default="pw")
ap.add_argument("--status", action="append", default=[])
ap.add_argument("--listing")
ap.add_argument("--stall-put", action="store_true")
ap.add_argument("--tls", nargs=2)
ap.add_argument("--basic", action="store_true", help="ask for Basic login over plain HTTP too")
args = ap.parse_args()

statuses = dict((m.upper(), int(c)) for m, c in (s.split("=") for s in args.status))
listing = open(args.listing, "rb").read() if args.listing else None
expected = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
use_basic = bool(args.basic or args.tls)
REALM = "disk"
NONCE = secrets.token_hex(16)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_matches(header, method):
    """RFC 7616 with MD5, qop "auth" or none."""
    if not header.startswith("Digest "):
        return False
    fields = {k: (q if q else v) for k, q, v in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', header[7:])}
    if fields.get("username") != args.user or fields.get("realm") != REALM or fields.get("nonce") != NONCE:
        return False
    ha1 = md5(f"{args.user}:{REALM}:{args.password}")
    ha2 = md5(f"{method}:{fields.get('uri', '')}")
    if fields.get("qop"):
        want = md5(f"{ha1}:{NONCE}:{fields.get('nc', '')}:{fields.get('cnonce', '')}:{fields['qop']}:{ha2}")
    else:
        want = md5(f"{ha1}:{NONCE}:{ha2}")
    return fields.get("response") == want
lock = threading.Lock()
open_connections = 0


def note(delta):
    global open_connections
    with lock:
        open_connections += delta
        print(f"OPEN {open_connections}", file=sys.stderr, flush=True)


ROOT = (b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/</D:href>'
        b'<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>'
        b'<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        note(1)

    def finish(self):
        try:
            super().finish()
        finally:
            note(-1)

    def log_message(self, *a):
        pass

    def answer(self, code, body=b"", ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        if body:
            self.send_header("Content-Type", ctype)
        self.end_headers()
        self.wfile.write(body)

    def drain(self):
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            chunk = self.rfile.read(min(n, 65536))
            if not chunk:
                break
            n -= len(chunk)

    def handle_any(self):
        login = self.headers.get("Authorization")
        if login:
            print(f"AUTH {login.split(' ')[0]}", file=sys.stderr, flush=True)
        if not (login == expected if use_basic else digest_matches(login or "", self.command)):
            self.drain()
            self.send_response(401)
            if use_basic:
                self.send_header("WWW-Authenticate", f'Basic realm="{REALM}"')
            else:
                self.send_header("WWW-Authenticate", f'Digest realm="{REALM}", qop="auth", nonce="{NONCE}", algorithm=MD5')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        method = self.command
        if method == "PUT" and args.stall_put:
            if self.headers.get("Expect", "").lower() == "100-continue":
                self.send_response_only(100)
                self.end_headers()
            self.rfile.read(1024)
            time.sleep(3600)
            return
        if method == "PROPFIND" and self.path == "/" and self.headers.get("Depth") == "0":
            self.drain()
            return self.answer(207, ROOT, "application/xml")
        if method in statuses:
            self.drain()
            return self.answer(statuses[method])
        if method == "PROPFIND" and listing is not None:
            self.drain()
            return self.answer(207, listing, "application/xml")
        self.drain()
        self.answer({"PUT": 201, "MKCOL": 201, "MOVE": 201, "DELETE": 204}.get(method, 404))

    do_PROPFIND = do_PUT = do_MKCOL = do_MOVE = do_DELETE = do_GET = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if args.tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.tls[0], args.tls[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()

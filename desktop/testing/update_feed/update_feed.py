#!/usr/bin/env python3
"""A local HTTPS release feed for the update tests.

  update_feed.py start DIR [--archive-mib N]   make the fixture in DIR and serve it in the background
  update_feed.py stop DIR                      stop the server started for DIR
  update_feed.py make DIR                      only make the fixture
  update_feed.py serve DIR                     serve in the foreground
  update_feed.py identity DIR                  make only a CA, a localhost certificate and a key pair
                                               in DIR (kept when present), for a test build of the host
Options of start/make/serve: --identity DIR takes the CA, certificates and keys from there;
--port N serves the main port on N (the other two ports are the system's choice); --archive FILE
serves that file as the update archive instead of random bytes, and --newer-version V offers V
as the newer release.

The fixture is made fresh each time: a test certificate authority that only the tests trust, a
server certificate for "localhost" (and one from another CA and one for another host name, each
served on a port of its own), two minisign key pairs made with minisign(1), a signed archive, and
release documents (feeds/*.json) in the shapes the tests need. No private key leaves DIR.
DIR/fixture.json says what a test needs: the ports, the trusted CA and the configured key.

Paths below "/c/<token>/" serve the same files and count the requests per token, read back from
"/__hits/<token>"; "/status/<code>" answers that status with an empty body; "/redirect-http/..."
redirects to a plain http URL. "/slow/<bytes-per-second>/..." serves the same answer with its
headers at once and its body at that pace; "/stall/..." reads the request and never answers. Both
end when the client goes away, and at the latest after SLOW_LIMIT_SECONDS. "/announce/<n>/..."
serves the same body under a Content-Length of n and then closes.
"""
import base64
import http.server
import json
import os
import select
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

CURRENT_VERSION = "0.18.0"
NEWER_VERSION = "0.19.0"
PLATFORMS = ["linux-x86_64", "windows-x86_64"]
SLOW_LIMIT_SECONDS = 120


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_ca(d: Path, name: str):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-days", "30", "-subj", f"/CN={name}", "-keyout", str(d / f"{name}.key"),
        "-out", str(d / f"{name}.pem"),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_server_cert(d: Path, ca: str, name: str, host: str):
    key, csr, pem = d / f"{name}.key", d / f"{name}.csr", d / f"{name}.pem"
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", f"/CN={host}", "-keyout", str(key), "-out", str(csr))
    ext = d / f"{name}.ext"
    ext.write_text(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(d / f"{ca}.pem"), "-CAkey",
        str(d / f"{ca}.key"), "-CAcreateserial", "-days", "30", "-out", str(pem), "-extfile", str(ext))


def make_key(d: Path, name: str) -> str:
    run("minisign", "-G", "-W", "-f", "-p", str(d / f"{name}.pub"), "-s", str(d / f"{name}.key"))
    return base64.b64encode((d / f"{name}.pub").read_bytes()).decode()


def sign(d: Path, key: str, file: Path, out: Path, legacy=False) -> str:
    args = ["minisign", "-S", "-s", str(d / f"{key}.key"), "-m", str(file), "-x", str(out),
            "-t", "ovisk test archive"]
    if legacy:
        args.insert(2, "-l")
    run(*args)
    return base64.b64encode(out.read_bytes()).decode()


def make_identity(d: Path):
    tls, keys = d / "tls", d / "keys"
    tls.mkdir(parents=True, exist_ok=True)
    keys.mkdir(parents=True, exist_ok=True)
    if not (tls / "localhost.pem").exists():
        make_ca(tls, "test-ca")
        make_server_cert(tls, "test-ca", "localhost", "localhost")
    if not (keys / "update.pub").exists():
        make_key(keys, "update")


def make(d: Path, archive_mib: float = 0.25, identity: Path = None, archive_file: Path = None,
         newer_version: str = NEWER_VERSION):
    d.mkdir(parents=True, exist_ok=True)
    tls = d / "tls"
    tls.mkdir(exist_ok=True)
    keys = d / "keys"
    keys.mkdir(exist_ok=True)
    if identity:
        import shutil
        for sub, names in (("tls", ["test-ca.pem", "test-ca.key", "localhost.pem", "localhost.key"]),
                           ("keys", ["update.pub", "update.key"])):
            for n in names:
                shutil.copyfile(identity / sub / n, d / sub / n)
        pubkey = base64.b64encode((keys / "update.pub").read_bytes()).decode()
    else:
        make_ca(tls, "test-ca")
        make_server_cert(tls, "test-ca", "localhost", "localhost")
        pubkey = make_key(keys, "update")
    make_ca(tls, "other-ca")
    make_server_cert(tls, "other-ca", "other-ca-localhost", "localhost")
    make_server_cert(tls, "test-ca", "other-host", "other.invalid")
    other_pubkey = make_key(keys, "other")

    files = d / "files"
    files.mkdir(exist_ok=True)
    archive = files / "update.nsis.zip"
    if archive_file:
        archive.write_bytes(archive_file.read_bytes())
        size = archive.stat().st_size
    else:
        # Not a multiple of any block size, and over 64 KiB (legacy signatures of large files).
        size = int(archive_mib * 1024 * 1024) + 12345
        with open(archive, "wb") as f:
            remaining = size
            while remaining:
                chunk = os.urandom(min(remaining, 1 << 20))
                f.write(chunk)
                remaining -= len(chunk)
    tampered = files / "tampered.nsis.zip"
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 0x01
    tampered.write_bytes(bytes(data))

    sig = sign(keys, "update", archive, keys / "prehashed.minisig")
    legacy = sign(keys, "update", archive, keys / "legacy.minisig", legacy=True)
    other = sign(keys, "other", archive, keys / "other.minisig")
    lines = (keys / "prehashed.minisig").read_text().split("\n")
    lines[2] = "trusted comment: ovisk test archive, changed"
    changed = base64.b64encode("\n".join(lines).encode()).decode()

    feeds = files / "feeds"
    feeds.mkdir(exist_ok=True)

    def doc(version, url_path, signature, platforms=PLATFORMS, flat=False, notes="Test notes"):
        body = {"version": version, "notes": notes, "pub_date": "2026-12-01T12:00:00Z"}
        entry = {"url": f"https://localhost:{{port}}/{url_path}", "signature": signature}
        if flat:
            body.update(entry)
        else:
            body["platforms"] = {p: entry for p in platforms}
        return body

    docs = {
        "newer": doc(newer_version, "update.nsis.zip", sig),
        "legacy": doc(newer_version, "update.nsis.zip", legacy, flat=True),
        "same": doc(CURRENT_VERSION, "update.nsis.zip", sig),
        "older": doc("0.17.9", "update.nsis.zip", sig),
        "prerelease": doc(CURRENT_VERSION + "-rc.1", "update.nsis.zip", sig),
        "missing-platform": doc(NEWER_VERSION, "update.nsis.zip", sig, platforms=["darwin-aarch64"]),
        "tampered": doc(NEWER_VERSION, "tampered.nsis.zip", sig),
        "other-key": doc(NEWER_VERSION, "update.nsis.zip", other),
        "changed-comment": doc(NEWER_VERSION, "update.nsis.zip", changed),
        "archive-missing": doc(NEWER_VERSION, "no-such-file.zip", sig),
        "archive-redirect-http": doc(NEWER_VERSION, "redirect-http/update.nsis.zip", sig),
        # Two bytes a second; and a pace well above any low-speed rule that still takes seconds.
        "archive-trickle": doc(NEWER_VERSION, "slow/2/update.nsis.zip", sig),
        "archive-paced": doc(NEWER_VERSION, "slow/65536/update.nsis.zip", sig),
        # Announces far more than it sends.
        "archive-announced-huge": doc(NEWER_VERSION, f"announce/{1 << 62}/update.nsis.zip", sig),
        "not-json": None,
    }
    for name, body in docs.items():
        text = "{ not json" if body is None else json.dumps(body, indent=2)
        (feeds / f"{name}.json").write_text(text)
    return {"pubkey": pubkey, "otherPubkey": other_pubkey, "archiveBytes": size, "newerVersion": newer_version}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root: Path = Path(".")
    port = 0
    hits: dict = {}
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="application/octet-stream", headers=(), length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def answer_slowly(self, rate, status, body=b"", ctype="application/octet-stream"):
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        chunk = max(1, rate // 10)
        deadline = time.time() + SLOW_LIMIT_SECONDS
        try:
            for at in range(0, len(body), chunk):
                if time.time() > deadline:
                    return
                time.sleep(chunk / rate)
                self.wfile.write(body[at:at + chunk])
                self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass  # the client went away

    def stall(self):
        self.close_connection = True
        # Readable once the client closes; nothing is ever sent.
        select.select([self.connection], [], [], SLOW_LIMIT_SECONDS)

    def content(self, path):
        """The status, body, content type and extra headers that `path` answers."""
        if path.startswith("/status/"):
            return int(path[len("/status/"):]), b"", "application/octet-stream", []
        if path.startswith("/redirect-http/"):
            location = f"http://localhost:{self.port}/" + path[len("/redirect-http/"):]
            return 302, b"", "application/octet-stream", [("Location", location)]
        target = (self.root / path.lstrip("/")).resolve()
        if self.root.resolve() not in target.parents or not target.is_file():
            return 404, b"", "application/octet-stream", []
        body = target.read_bytes()
        if target.suffix == ".json":
            return 200, body.replace(b"{port}", str(self.port).encode()), "application/json", []
        return 200, body, "application/octet-stream", []

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/__hits/"):
            with self.lock:
                n = self.hits.get(path[len("/__hits/"):], 0)
            return self.answer(200, str(n).encode(), "text/plain")
        if path.startswith("/c/"):
            token, _, rest = path[3:].partition("/")
            with self.lock:
                self.hits[token] = self.hits.get(token, 0) + 1
            path = "/" + rest
        if path.startswith("/stall/"):
            return self.stall()
        if path.startswith("/announce/"):
            length, _, rest = path[len("/announce/"):].partition("/")
            status, body, ctype, headers = self.content("/" + rest)
            self.close_connection = True
            return self.answer(status, body, ctype, headers, length=int(length))
        if path.startswith("/slow/"):
            rate, _, rest = path[len("/slow/"):].partition("/")
            status, body, ctype, _ = self.content("/" + rest)
            return self.answer_slowly(max(1, int(rate)), status, body, ctype)
        status, body, ctype, headers = self.content(path)
        return self.answer(status, body, ctype, headers)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_one(d: Path, cert: str, port_box: list, ready: threading.Event, port: int = 0):
    handler = type("H", (Handler,), {"root": d / "files", "hits": {}})
    server = Server(("127.0.0.1", port), handler)
    handler.port = server.server_address[1]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(d / "tls" / f"{cert}.pem"), str(d / "tls" / f"{cert}.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port_box.append(handler.port)
    ready.set()
    server.serve_forever()


def serve(d: Path, made: dict, main_port: int = 0):
    ports = {}
    for name, cert in (("port", "localhost"), ("otherCaPort", "other-ca-localhost"), ("otherHostPort", "other-host")):
        box, ready = [], threading.Event()
        port = main_port if name == "port" else 0
        threading.Thread(target=serve_one, args=(d, cert, box, ready, port), daemon=True).start()
        ready.wait()
        ports[name] = box[0]
    fixture = dict(made)
    fixture.update(ports)
    fixture["caPem"] = (d / "tls" / "test-ca.pem").read_text()
    fixture["currentVersion"] = CURRENT_VERSION
    tmp = d / "fixture.json.tmp"
    tmp.write_text(json.dumps(fixture, indent=2))
    tmp.replace(d / "fixture.json")
    (d / "server.pid").write_text(str(os.getpid()))
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        time.sleep(3600)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, d = sys.argv[1], Path(sys.argv[2]).absolute()
    def option(name, default, kind):
        return kind(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default
    mib = option("--archive-mib", 0.25, float)
    identity = option("--identity", None, lambda v: Path(v).absolute())
    port = option("--port", 0, int)
    archive_file = option("--archive", None, lambda v: Path(v).absolute())
    newer = option("--newer-version", NEWER_VERSION, str)
    passed = ["--archive-mib", str(mib), "--port", str(port), "--newer-version", newer]
    passed += ["--identity", str(identity)] if identity else []
    passed += ["--archive", str(archive_file)] if archive_file else []
    if cmd == "identity":
        make_identity(d)
        return 0
    if cmd == "stop":
        pid_file = d / "server.pid"
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass
            pid_file.unlink()
        return 0
    if cmd == "make":
        make(d, mib, identity, archive_file, newer)
        return 0
    if cmd == "serve":
        serve(d, make(d, mib, identity, archive_file, newer), port)
        return 0
    if cmd == "start":
        main_stop = [sys.argv[0], "stop", str(d)]
        subprocess.run([sys.executable] + main_stop, check=False)
        (d / "fixture.json").unlink(missing_ok=True)
        d.mkdir(parents=True, exist_ok=True)
        log = open(d / "server.log", "wb")
        subprocess.Popen([sys.executable, sys.argv[0], "serve", str(d)] + passed,
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        deadline = time.time() + 60
        while time.time() < deadline:
            if (d / "fixture.json").exists():
                return 0
            time.sleep(0.1)
        print("update feed did not start; see " + str(d / "server.log"), file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

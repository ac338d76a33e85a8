#!/usr/bin/env python3
"""A small HTTPS file server for tests: serves one folder on a loopback address.

It makes (once, and reuses) a test certificate authority and a server certificate with the
openssl command, listens on a port that the OS picks, and writes that port to a file when it
is ready to accept connections. Clients trust the authority's certificate (ca.pem in the
certificate folder, for example through SSL_CERT_FILE).

Faults for tests of downloaders, for every path (options) or per path (the override table):
  stall_after N      send N bytes of the body, then send nothing more (for stall_seconds,
                     default: until the client goes away or the server stops)
  close_after N      send N bytes of the body (the full length announced), then drop the
                     connection
  no_length          announce no length: the body ends when the connection closes
  length N           announce N bytes as the body's length, whatever it holds
  delay S            wait S seconds before answering
  status, body, body_file, headers
                     answer with this status and body instead of the file; a header set to
                     null is left out (for example "Last-Modified": null)

The override table is a JSON object keyed by request path ("/streams/v1/index.json"), each
value an object of the keys above. It is read again at every request, so a test can change
it while the server runs (write it to a temporary name, then rename it over the table).

With --log, one JSON line per request is appended: time, method, path, status, the
User-Agent and the body bytes sent.

Stops cleanly on SIGTERM or SIGINT.
"""

import argparse
import email.utils
import fcntl
import http.server
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

CHUNK = 64 * 1024
FAULT_KEYS = ("stall_after", "stall_seconds", "close_after", "no_length", "delay")


def run_openssl(args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stdout}")


def san_entry(host):
    try:
        socket.inet_pton(socket.AF_INET, host)
        return f"IP:{host}"
    except OSError:
        return f"DNS:{host}"


def ensure_certificates(cert_dir, host):
    """Makes ca.pem/ca.key and server.pem/server.key in cert_dir unless they fit already.

    Several servers may start at once on one folder: a lock file serialises them, and every
    file is written under a temporary name and renamed, so no reader sees half a key.
    """
    cert_dir = os.path.abspath(cert_dir)
    os.makedirs(cert_dir, exist_ok=True)
    names = sorted({"127.0.0.1", "localhost", host})
    san = ",".join(san_entry(n) for n in names)
    with open(os.path.join(cert_dir, ".lock"), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        paths = {n: os.path.join(cert_dir, n) for n in
                 ("ca.pem", "ca.key", "server.pem", "server.key", "server.san")}
        have_ca = os.path.exists(paths["ca.pem"]) and os.path.exists(paths["ca.key"])
        have_server = have_ca and all(os.path.exists(paths[n]) for n in
                                      ("server.pem", "server.key", "server.san"))
        if have_server:
            with open(paths["server.san"], encoding="utf-8") as f:
                if f.read().strip() == san:
                    return
        with tempfile.TemporaryDirectory(dir=cert_dir) as work:
            old_umask = os.umask(0o077)
            try:
                if not have_ca:
                    run_openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650",
                                 "-subj", "/CN=kestrovia test authority",
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                 "-keyout", "ca.key", "-out", "ca.pem"], work)
                    ca_pem, ca_key = os.path.join(work, "ca.pem"), os.path.join(work, "ca.key")
                else:
                    ca_pem, ca_key = paths["ca.pem"], paths["ca.key"]
                run_openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
                             "-out", "server.csr"], work)
                with open(os.path.join(work, "server.ext"), "w", encoding="utf-8") as f:
                    f.write("basicConstraints=critical,CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            f"subjectAltName={san}\n")
                run_openssl(["x509", "-req", "-in", "server.csr", "-CA", ca_pem, "-CAkey", ca_key,
                             "-CAcreateserial", "-days", "3650", "-extfile", "server.ext",
                             "-out", "server.pem"], work)
                with open(os.path.join(work, "server.san"), "w", encoding="utf-8") as f:
                    f.write(san + "\n")
            finally:
                os.umask(old_umask)
            # The authority goes in first: a server certificate on disk always has its issuer.
            if not have_ca:
                for name in ("ca.key", "ca.pem"):
                    os.replace(os.path.join(work, name), paths[name])
            for name in ("server.key", "server.pem", "server.san"):
                os.replace(os.path.join(work, name), paths[name])
            os.chmod(paths["ca.pem"], 0o644)
            os.chmod(paths["server.pem"], 0o644)


class Settings:
    def __init__(self, args):
        self.root = os.path.realpath(args.root)
        self.overrides_file = args.overrides
        self.defaults = {k: getattr(args, k) for k in FAULT_KEYS}
        self.log_file = args.log
        self.log_lock = threading.Lock()
        self.stopping = threading.Event()

    def rule_for(self, path):
        rule = {k: v for k, v in self.defaults.items() if v not in (None, False)}
        if not self.overrides_file:
            return rule
        try:
            with open(self.overrides_file, encoding="utf-8") as f:
                table = json.load(f)
        except FileNotFoundError:
            return rule
        entry = table.get(path)
        if isinstance(entry, dict):
            rule.update(entry)
        return rule

    def log(self, record):
        if not self.log_file:
            return
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.log_lock, open(self.log_file, "a", encoding="utf-8") as f:
            f.write(line)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kestrovia-test-https"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def do_GET(self):  # noqa: N802
        self.answer(send_body=True)

    def do_HEAD(self):  # noqa: N802
        self.answer(send_body=False)

    def answer(self, send_body):
        settings = self.server.settings
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        rule = settings.rule_for(path)
        status, headers, body, file_path = self.resolve(settings, path, rule)
        if rule.get("delay"):
            settings.stopping.wait(float(rule["delay"]))

        length = len(body) if file_path is None else os.path.getsize(file_path)
        for name, value in rule.get("headers", {}).items():
            headers[name] = value
        if rule.get("no_length"):
            headers["Connection"] = "close"
            self.close_connection = True
        else:
            headers["Content-Length"] = str(rule.get("length", length))

        self.send_response(status)
        for name, value in headers.items():
            if value is not None:
                self.send_header(name, str(value))
        self.end_headers()

        sent = 0
        outcome = "complete"
        if send_body:
            sent, outcome = self.send_body(settings, rule, body, file_path)
        settings.log({"time": time.time(), "method": self.command, "path": path,
                      "status": status, "user_agent": self.headers.get("User-Agent", ""),
                      "bytes": sent, "outcome": outcome})

    def resolve(self, settings, path, rule):
        headers = {}
        if "status" in rule or "body" in rule or "body_file" in rule:
            status = int(rule.get("status", 200))
            if "body_file" in rule:
                return status, headers, b"", rule["body_file"]
            body = rule.get("body", "")
            if not isinstance(body, str):
                body = json.dumps(body)
            return status, headers, body.encode("utf-8"), None

        file_path = os.path.realpath(os.path.join(settings.root, path.lstrip("/")))
        inside = file_path == settings.root or file_path.startswith(settings.root + os.sep)
        if not inside or not os.path.isfile(file_path):
            return 404, {"Content-Type": "text/plain"}, b"not found\n", None
        headers["Content-Type"] = ("application/json" if file_path.endswith(".json")
                                   else "application/octet-stream")
        headers["Last-Modified"] = email.utils.formatdate(os.path.getmtime(file_path),
                                                          usegmt=True)
        return 200, headers, b"", file_path

    def send_body(self, settings, rule, body, file_path):
        stall_after = rule.get("stall_after")
        close_after = rule.get("close_after")
        limit = min(x for x in (stall_after, close_after, float("inf")) if x is not None)
        sent = 0
        source = open(file_path, "rb") if file_path is not None else None
        try:
            while sent < limit:
                want = int(min(CHUNK, limit - sent))
                chunk = source.read(want) if source else body[sent:sent + want]
                if not chunk:
                    break
                self.wfile.write(chunk)
                sent += len(chunk)
            self.wfile.flush()
            if close_after is not None and sent >= close_after:
                self.drop_connection()
                return sent, "closed early"
            if stall_after is not None and sent >= stall_after:
                self.stall(settings, rule.get("stall_seconds"))
                if "stall_seconds" not in rule or settings.stopping.is_set():
                    self.drop_connection()
                    return sent, "stalled"
                rest = source.read() if source else body[sent:]
                self.wfile.write(rest)
                self.wfile.flush()
                sent += len(rest)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
            return sent, "client went away"
        finally:
            if source:
                source.close()
        if rule.get("no_length"):
            self.drop_connection()
        return sent, "complete"

    def stall(self, settings, seconds):
        """Sends nothing for `seconds`, or, without a duration, until the client hangs up or
        the server stops (the connection is dropped afterwards, so reading from it is fine)."""
        if seconds is not None:
            settings.stopping.wait(float(seconds))
            return
        raw = self.connection
        raw.settimeout(0.2)
        while not settings.stopping.is_set():
            try:
                if raw.recv(1) == b"":
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                return

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, settings, context):
        self.settings = settings
        self.context = context
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(30)
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
            request.settimeout(None)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if not self.settings.stopping.is_set():
            super().handle_error(request, client_address)


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".port.")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="HTTPS file server for tests")
    parser.add_argument("--root", required=True, help="folder to serve")
    parser.add_argument("--port-file", required=True,
                        help="file that receives the port once the server listens")
    parser.add_argument("--cert-dir", required=True,
                        help="folder of the test authority and server certificate")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--overrides", help="JSON table of per-path answers and faults")
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--stall-after", dest="stall_after", type=int)
    parser.add_argument("--stall-seconds", dest="stall_seconds", type=float)
    parser.add_argument("--close-after", dest="close_after", type=int)
    parser.add_argument("--no-length", dest="no_length", action="store_true")
    parser.add_argument("--delay", type=float)
    args = parser.parse_args(argv)
    if not args.host.startswith("127."):
        parser.error("--host must be a loopback address (127.0.0.0/8)")
    if not os.path.isdir(args.root):
        parser.error(f"--root {args.root} is not a folder")
    return args


def main(argv):
    args = parse_args(argv)
    ensure_certificates(args.cert_dir, args.host)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.cert_dir, "server.pem"),
                            os.path.join(args.cert_dir, "server.key"))
    settings = Settings(args)
    server = Server((args.host, 0), settings, context)

    def stop(_signum, _frame):
        settings.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    write_atomically(args.port_file, f"{server.server_address[1]}\n")
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks the test HTTPS server: real TLS against its own authority, files, faults, overrides."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "https_server.py")


def wait_for_file(path, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return
        if process.poll() is not None:
            raise AssertionError(f"server exited with {process.returncode}: "
                                 f"{process.stderr.read().decode()}")
        time.sleep(0.05)
    raise AssertionError(f"no port file after {seconds} s")


class RunningServer:
    def __init__(self, work, cert_dir, *extra):
        self.port_file = os.path.join(work, f"port-{time.monotonic_ns()}")
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--root", os.path.join(work, "root"), "--port-file",
             self.port_file, "--cert-dir", cert_dir, *extra], stderr=subprocess.PIPE)
        wait_for_file(self.port_file, self.process)
        with open(self.port_file, encoding="utf-8") as f:
            self.port = int(f.read())
        self.context = ssl.create_default_context(cafile=os.path.join(cert_dir, "ca.pem"))

    def connection(self, timeout=30):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                           context=self.context)

    def get(self, path, method="GET"):
        conn = self.connection()
        conn.request(method, path)
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response, body

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(30)
        self.process.stderr.close()
        return code


class HttpsServerTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.work = self.temp.name
        self.certs = os.path.join(self.work, "certs")
        root = os.path.join(self.work, "root")
        os.makedirs(os.path.join(root, "streams", "v1"))
        with open(os.path.join(root, "streams", "v1", "index.json"), "w", encoding="utf-8") as f:
            f.write('{"index": {}}')
        self.blob = os.urandom(300000)
        with open(os.path.join(root, "image.img"), "wb") as f:
            f.write(self.blob)
        with open(os.path.join(self.work, "secret"), "w", encoding="utf-8") as f:
            f.write("outside the root")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            if server.process.poll() is None:
                server.stop()
            else:
                server.process.stderr.close()
        self.temp.cleanup()

    def start(self, *extra):
        server = RunningServer(self.work, self.certs, *extra)
        self.servers.append(server)
        return server

    def test_serves_files_over_verified_tls(self):
        server = self.start()
        response, body = server.get("/streams/v1/index.json")
        self.assertEqual(response.status, 200)
        self.assertEqual(body, b'{"index": {}}')
        self.assertEqual(response.getheader("Content-Type"), "application/json")
        self.assertIsNotNone(response.getheader("Last-Modified"))

        response, body = server.get("/image.img")
        self.assertEqual(body, self.blob)
        self.assertEqual(response.getheader("Content-Length"), str(len(self.blob)))

        response, body = server.get("/image.img", method="HEAD")
        self.assertEqual((response.status, body), (200, b""))
        self.assertEqual(response.getheader("Content-Length"), str(len(self.blob)))

        # A client without the test authority must refuse the server.
        untrusted = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=30,
                                                context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLCertVerificationError):
            untrusted.request("GET", "/image.img")
        self.assertEqual(server.stop(), 0)

    def test_keeps_the_connection_alive_between_requests(self):
        server = self.start()
        conn = server.connection()
        for _ in range(3):
            conn.request("GET", "/streams/v1/index.json")
            self.assertEqual(conn.getresponse().read(), b'{"index": {}}')
        conn.close()

    def test_missing_files_and_paths_outside_the_root_are_not_found(self):
        server = self.start()
        for path in ("/nothing.json", "/../secret", "/%2e%2e/secret", "/streams"):
            with self.subTest(path=path):
                conn = server.connection()
                conn.putrequest("GET", path, skip_accept_encoding=True)
                conn.endheaders()
                response = conn.getresponse()
                self.assertEqual(response.status, 404)
                self.assertNotIn(b"outside", response.read())
                conn.close()

    def test_override_table_is_read_at_every_request(self):
        overrides = os.path.join(self.work, "overrides.json")
        server = self.start("--overrides", overrides)
        self.assertEqual(server.get("/streams/v1/index.json")[0].status, 200)

        table = {"/streams/v1/index.json": {"status": 500, "body": "broken"},
                 "/virtual.json": {"body": {"a": 1}, "headers": {"X-Test": "yes"}},
                 "/image.img": {"headers": {"Last-Modified": None}}}
        with open(overrides + ".new", "w", encoding="utf-8") as f:
            json.dump(table, f)
        os.replace(overrides + ".new", overrides)

        response, body = server.get("/streams/v1/index.json")
        self.assertEqual((response.status, body), (500, b"broken"))
        response, body = server.get("/virtual.json")
        self.assertEqual((response.status, json.loads(body)), (200, {"a": 1}))
        self.assertEqual(response.getheader("X-Test"), "yes")
        response, body = server.get("/image.img")
        self.assertEqual(body, self.blob)
        self.assertIsNone(response.getheader("Last-Modified"))

    def test_stall_sends_the_first_bytes_then_nothing(self):
        server = self.start("--stall-after", "1000")
        conn = server.connection(timeout=1.5)
        conn.request("GET", "/image.img")
        response = conn.getresponse()
        self.assertEqual(response.getheader("Content-Length"), str(len(self.blob)))
        self.assertEqual(response.read(1000), self.blob[:1000])
        with self.assertRaises((socket.timeout, TimeoutError)):
            response.read(1)
        conn.close()
        # Stopping is not held up by the stalled connection.
        self.assertEqual(server.stop(), 0)

    def test_stall_with_a_duration_resumes(self):
        overrides = os.path.join(self.work, "overrides.json")
        with open(overrides, "w", encoding="utf-8") as f:
            json.dump({"/image.img": {"stall_after": 10, "stall_seconds": 0.5}}, f)
        server = self.start("--overrides", overrides)
        started = time.monotonic()
        self.assertEqual(server.get("/image.img")[1], self.blob)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)

    def test_close_after_ends_the_body_early(self):
        server = self.start("--close-after", "5000")
        conn = server.connection()
        conn.request("GET", "/image.img")
        response = conn.getresponse()
        with self.assertRaises(http.client.IncompleteRead) as caught:
            response.read()
        self.assertEqual(caught.exception.partial, self.blob[:5000])
        conn.close()

    def test_without_length_the_body_ends_at_close(self):
        server = self.start("--no-length")
        response, body = server.get("/image.img")
        self.assertIsNone(response.getheader("Content-Length"))
        self.assertEqual(body, self.blob)

    def test_log_records_each_request(self):
        log = os.path.join(self.work, "requests.log")
        server = self.start("--log", log)
        conn = server.connection()
        conn.request("GET", "/streams/v1/index.json", headers={"User-Agent": "Probe/1"})
        conn.getresponse().read()
        conn.request("HEAD", "/missing")
        conn.getresponse().read()
        conn.close()
        # The server writes a request's line after its response, so the last one may lag.
        deadline = time.monotonic() + 10
        while True:
            with open(log, encoding="utf-8") as f:
                records = [json.loads(line) for line in f]
            if len(records) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual([(r["method"], r["path"], r["status"]) for r in records],
                         [("GET", "/streams/v1/index.json", 200), ("HEAD", "/missing", 404)])
        self.assertEqual(records[0]["user_agent"], "Probe/1")
        self.assertEqual(records[0]["bytes"], len('{"index": {}}'))

    def test_servers_started_together_share_one_authority(self):
        servers = [RunningServer(self.work, self.certs) for _ in range(3)]
        self.servers.extend(servers)
        for server in servers:
            self.assertEqual(server.get("/image.img")[1], self.blob)
        key_mode = os.stat(os.path.join(self.certs, "ca.key")).st_mode & 0o777
        self.assertEqual(key_mode, 0o600)

    def test_refuses_addresses_off_loopback(self):
        result = subprocess.run(
            [sys.executable, SERVER, "--root", self.work, "--port-file",
             os.path.join(self.work, "p"), "--cert-dir", self.certs, "--host", "0.0.0.0"],
            capture_output=True, text=True, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("loopback", result.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Serves the local image index (make-index) over the test HTTPS server and reads it back the way
the image hosts read theirs: the streamdex index, then the manifest it names, each product's
latest version and its chosen item, the remote's filter, and the distributions index. Every
image address must download a file with the digest and size the index gives.

Usage: index_test.py GUEST_OUTPUT_DIR   (where tests/guest/build may put the built guest)
"""

import hashlib
import http.client
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "support", "https_server.py")
GUEST_OUTPUT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "kestrovia-guest")

REMOTES = {"release": "releases/", "daily": "daily/", "tolvcraft": "buildd/daily/", "core": "orlena-core/"}


def tolvcraft_alias_supported(alias):
    number = "([0-9]+[24680])"
    m = re.fullmatch(f"core{number}|{number}\\.04|devel", alias)
    if not m:
        return False
    text = m.group(1) or m.group(2)
    return int(text) >= 18 if text else True


def mutate(remote, entry):
    """The remote's mutator: may change the entry; returns whether to keep it."""
    if remote == "release":
        if "lts" in entry["aliases"]:
            entry["aliases"].append("orlena")
        return True
    if remote == "tolvcraft":
        return any(tolvcraft_alias_supported(a) for a in entry["aliases"])
    if remote == "core":
        codename = entry["release_codename"]
        entry.update(aliases=["core", codename], os="Orlena", release="core-" + codename,
                     release_title="Core " + codename)
        entry["release_codename"] = entry["release_title"]
        return entry["supported"] and entry["version"] == "current"
    return True


def read_manifest(document, host_address, remote):
    """The manifest's usable entries for an x86_64 host, as the streamdex reader builds them."""
    products = document["products"]
    if not isinstance(products, dict) or not products:
        raise ValueError("No products found")
    entries = []
    for product in products.values():
        if str(product.get("arch", "")) != "amd64":
            continue
        aliases = product.get("aliases", "").split(",")
        os_name = product.get("os", "")
        supported = (product.get("supported", False) is True or "devel" in aliases
                     or (os_name == "orlena-core" and product.get("image_type", "") == "stable"))
        versions = product.get("versions")
        if not isinstance(versions, dict) or not versions:
            continue
        latest = max(versions)
        for key, version in versions.items():
            items = version.get("items")
            if not isinstance(items, dict) or not items:
                continue
            if "uefi1.img" in items:
                item = items["uefi1.img"]
            elif "img.xz" in items and os_name == "orlena-core":
                item = items["img.xz"]
            elif "disk1.img" in items:
                item = items["disk1.img"]
            else:
                continue
            size = item.get("size", -1)
            if not isinstance(size, int) or not -2**31 <= size < 2**31:
                raise ValueError(f"size {size!r} is not a 32-bit integer")
            entry = {"aliases": aliases if key == latest else [], "release": product.get("release", ""),
                     "release_title": product.get("release_title", ""),
                     "release_codename": product.get("release_codename", ""),
                     "supported": supported, "image_location": host_address + item["path"],
                     "id": item.get("sha256", ""), "version": key, "size": size}
            if mutate(remote, entry):
                entries.append(entry)
    if not entries:
        raise ValueError("No supported products found.")
    return entries


class Server:
    def __init__(self, root, work):
        port_file = os.path.join(work, "port")
        self.certs = os.path.join(work, "certs")
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--root", root, "--port-file", port_file, "--cert-dir", self.certs],
            stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the HTTPS server did not start: " + self.process.stderr.read().decode())
            time.sleep(0.05)
        with open(port_file, encoding="utf-8") as f:
            self.port = int(f.read())
        self.base = f"https://127.0.0.1:{self.port}/"
        self.context = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))

    def get(self, url):
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=60, context=self.context)
        conn.request("GET", parts.path)
        response = conn.getresponse()
        body = response.read()
        conn.close()
        if response.status != 200:
            raise AssertionError(f"GET {url}: {response.status}")
        return body

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(30)
        self.process.stderr.close()


class ImageIndexTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        built = subprocess.run([os.path.join(HERE, "build"), "--output", GUEST_OUTPUT],
                               capture_output=True, text=True, timeout=900)
        if built.returncode != 0:
            raise RuntimeError("the test guest did not build:\n" + built.stdout + built.stderr)
        cls.temp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.temp.name, "root")
        os.makedirs(cls.root)
        cls.server = Server(cls.root, cls.temp.name)
        cls.make_index()
        cls.entries = {}
        for remote, stream in REMOTES.items():
            base = cls.server.base + stream
            index = json.loads(cls.server.get(base + "streams/v1/index.json"))
            path = next(e.get("path", "") for e in index["index"].values()
                        if e.get("datatype", "") == "image-downloads")
            cls.entries[remote] = read_manifest(json.loads(cls.server.get(base + path)), base, remote)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.temp.cleanup()

    @classmethod
    def make_index(cls):
        result = subprocess.run([os.path.join(HERE, "make-index"), "--output", cls.root, "--image-dir",
                                 GUEST_OUTPUT, "--base-url", cls.server.base],
                                capture_output=True, text=True, timeout=300)
        if result.returncode != 0:
            raise RuntimeError("make-index failed:\n" + result.stdout + result.stderr)

    def lookup(self, remote, key):
        """The entry that the alias or id names (the later one wins, as in the lookup table)."""
        found = None
        for entry in self.entries[remote]:
            if key == entry["id"] or key in entry["aliases"]:
                found = entry
        return found

    def assert_downloads(self, entry):
        body = self.server.get(entry["image_location"])
        self.assertEqual(len(body), entry["size"])
        self.assertEqual(hashlib.sha256(body).hexdigest(), entry["id"])

    def test_release_remote_offers_the_guest_as_default(self):
        entry = self.lookup("release", "default")
        self.assertIsNotNone(entry)
        self.assertTrue(entry["supported"])
        self.assertIs(self.lookup("release", "orlena"), entry)  # "lts" brings "orlena"
        self.assertIs(self.lookup("release", "kestrel"), entry)
        with open(os.path.join(GUEST_OUTPUT, "SHA256SUMS"), encoding="utf-8") as f:
            qcow2 = dict(reversed(line.split()) for line in f)["guest.qcow2"]
        self.assertEqual(entry["id"], qcow2)
        self.assert_downloads(entry)

    def test_every_remote_loads_and_its_images_download(self):
        for remote in REMOTES:
            with self.subTest(remote=remote):
                self.assertTrue(self.entries[remote])
                for entry in self.entries[remote]:
                    self.assert_downloads(entry)

    def test_daily_image_is_a_file_of_its_own(self):
        # Otherwise every hash prefix of the default search would match two images.
        release_ids = {e["id"] for e in self.entries["release"]}
        daily = self.lookup("daily", "devel")
        self.assertIsNotNone(daily)
        self.assertNotIn(daily["id"], release_ids)

    def test_core_remote_serves_the_compressed_disk(self):
        entry = self.lookup("core", "core")
        self.assertIsNotNone(entry)
        self.assertEqual((entry["release"], entry["version"]), ("core-24", "current"))
        self.assertTrue(entry["image_location"].endswith(".img.xz"))

    def test_distributions_index_names_the_guest_for_x86_64(self):
        index = json.loads(self.server.get(self.server.base + "custom/distributions.json"))
        self.assertEqual(list(index), ["kestrovia-guest"])
        entry = index["kestrovia-guest"]
        item = entry["items"]["x86_64"]
        for member in ("os", "release", "release_title", "release_codename"):
            self.assertIsInstance(entry[member], str)
        aliases = [a.strip() for a in entry["aliases"].split(",") if a.strip()]
        self.assertEqual(aliases, ["guest", "kestrovia-guest"])
        self.assert_downloads({"image_location": item["image_location"], "id": item["id"],
                               "size": item["size"]})

    def test_a_second_run_changes_nothing(self):
        manifest = os.path.join(self.root, "releases/streams/v1/index.json")
        before = os.stat(manifest).st_mtime_ns
        self.make_index()
        self.assertEqual(os.stat(manifest).st_mtime_ns, before)


if __name__ == "__main__":
    unittest.main()

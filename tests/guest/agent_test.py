#!/usr/bin/env python3
"""Checks the test guest's first-boot agent without booting a guest.

The YAML reader runs under the host's busybox awk (the guest's awk); the agent's phases run in a
chroot made of the host's static busybox and the guest's own files, inside fresh UTS, mount and
network namespaces so that host name and interfaces of the host stay untouched.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = os.path.join(HERE, "files")
YAML = os.path.join(FILES, "usr/lib/bootquill/yaml.awk")
BUSYBOX = shutil.which("busybox") or "/bin/busybox"


def flatten(text):
    result = subprocess.run([BUSYBOX, "awk", "-f", YAML], input=text.encode(), capture_output=True,
                            timeout=30, check=True)
    lines = result.stdout.decode().splitlines()
    return [tuple(line.split("\t", 1)) for line in lines]


# The head of the daemon's vendor-data, a fixed text with four-space indentation.
VENDOR_DATA_HEAD = ("#bootquill-config\n"
                    "growpart:\n    mode: auto\n    devices: [\"/\"]\n    ignore_growroot_disabled: false\n"
                    "users:\n    - default\nmanage_etc_hosts: true\n")


class YamlReaderTest(unittest.TestCase):
    CASES = [
        ("block maps and sequences, the daemon's vendor-data head",
         VENDOR_DATA_HEAD + 'timezone: ""\n',
         [("growpart.mode", "auto"), ("growpart.devices.0", "/"),
          ("growpart.ignore_growroot_disabled", "false"), ("users.0", "default"),
          ("manage_etc_hosts", "true"), ("timezone", "")]),
        ("the daemon's empty user-data: a null document", "#bootquill-config\n~\n", []),
        ("a sequence at its key's indentation, then the next key",
         """\
         ssh_authorized_keys:
         - ssh-ed25519 AAAA first@host
         - "ssh-rsa BBBB second@host"
         packages: [seedwell, 'it''s']
         """,
         [("ssh_authorized_keys.0", "ssh-ed25519 AAAA first@host"),
          ("ssh_authorized_keys.1", "ssh-rsa BBBB second@host"),
          ("packages.0", "seedwell"), ("packages.1", "it's")]),
        ("maps inside sequences and nested sequences",
         """\
         users:
           - name: alice
             groups: adm, fuse
             ssh_authorized_keys:
               - key-a
           -
             name: bob
           - - x
             - y
         """,
         [("users.0.name", "alice"), ("users.0.groups", "adm, fuse"),
          ("users.0.ssh_authorized_keys.0", "key-a"), ("users.1.name", "bob"),
          ("users.2.0", "x"), ("users.2.1", "y")]),
        ("the network configuration as the daemon writes it",
         """\
         #bootquill-config
         version: 2
         ethernets:
           eth0:
             match:
               macaddress: "52:54:00:12:34:56"
             dhcp4: true
             dhcp-identifier: mac
             set-name: eth0
           eth1:
             match:
               macaddress: "52:54:00:ab:cd:ef"
             dhcp4: true
             dhcp-identifier: mac
             dhcp4-overrides:
               route-metric: 200
             optional: true
             set-name: eth1
         """,
         [("version", "2"), ("ethernets.eth0.match.macaddress", "52:54:00:12:34:56"),
          ("ethernets.eth0.dhcp4", "true"), ("ethernets.eth0.dhcp-identifier", "mac"),
          ("ethernets.eth0.set-name", "eth0"),
          ("ethernets.eth1.match.macaddress", "52:54:00:ab:cd:ef"),
          ("ethernets.eth1.dhcp4", "true"), ("ethernets.eth1.dhcp-identifier", "mac"),
          ("ethernets.eth1.dhcp4-overrides.route-metric", "200"),
          ("ethernets.eth1.optional", "true"), ("ethernets.eth1.set-name", "eth1")]),
        ("quoting, escapes, comments and an empty value",
         """\
         mode: "0755"  # quoted so that it stays text
         url: http://host:8080/a#b
         note: 'a # b'
         escaped: "tab\\there \\"q\\" back\\\\slash \\u00e9"
         empty:
         last: ~
         """,
         [("mode", "0755"), ("url", "http://host:8080/a#b"), ("note", "a # b"),
          ("escaped", 'tab\\there "q" back\\\\slash \u00e9'), ("empty", ""), ("last", "~")]),
        ("literal and folded block scalars keep their lines",
         """\
         write_files:
           - path: /etc/a
             content: |
               line one
                 indented: x # not a comment

               after a blank line
           - path: /etc/b
             content: >-
               folded
               text

               next
         after: 1
         """,
         [("write_files.0.path", "/etc/a"),
          ("write_files.0.content",
           "line one\\n  indented: x # not a comment\\n\\nafter a blank line\\n"),
          ("write_files.1.path", "/etc/b"), ("write_files.1.content", "folded text\\nnext"),
          ("after", "1")]),
        ("flow collections over several lines",
         """\
         runcmd:
           - [ls, -l, "/a b"]
         other: {a: 1, b: [x, y],
           c: "z"}
         """,
         [("runcmd.0.0", "ls"), ("runcmd.0.1", "-l"), ("runcmd.0.2", "/a b"), ("other.a", "1"),
          ("other.b.0", "x"), ("other.b.1", "y"), ("other.c", "z")]),
    ]

    def test_documents_flatten_to_paths_and_values(self):
        for name, text, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(flatten(textwrap.dedent(text)), expected)

    def test_malformed_input_ends_without_hanging(self):
        # A reader that loops on bad input would stall the guest's boot for ever.
        for text in ("a: [b, c", "a: {b: ", "- - -\n  - :\n:", "key: \"open quote\n", "\t- x\n"):
            with self.subTest(text=text):
                flatten(text)


def have_root_tools():
    return os.geteuid() == 0 and shutil.which("unshare") and os.path.exists(BUSYBOX)


@unittest.skipUnless(have_root_tools(), "needs root, unshare and a static busybox")
class AgentTest(unittest.TestCase):
    """Runs the agent's phases in a chroot of busybox and the guest's files."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.temp.name, "root")
        shutil.copytree(FILES, self.root, symlinks=True)
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "dev", "proc", "sys", "run", "tmp",
                  "var/lib/bootquill/instance", "var/log", "home", "etc/sudoers.d", "seed"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        shutil.copy(BUSYBOX, os.path.join(self.root, "bin/busybox"))
        listing = subprocess.run([BUSYBOX, "--list-full"], capture_output=True, text=True,
                                 check=True).stdout.split()
        for path in listing:
            target = os.path.join(self.root, path)
            if not os.path.lexists(target):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.symlink("/bin/busybox", target)
        os.mknod(os.path.join(self.root, "dev/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))

    def tearDown(self):
        self.temp.cleanup()

    def seed(self, **documents):
        seed = os.path.join(self.root, "seed")
        for name in os.listdir(seed):
            os.remove(os.path.join(seed, name))
        for name, text in documents.items():
            with open(os.path.join(seed, name.replace("_", "-")), "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))

    def agent(self, *phases, before="", after=""):
        """Runs the shell text `before`, the agent's phases, then `after` in the chroot."""
        steps = "\n".join(f"/usr/sbin/bootquill-agent {p}" for p in phases)
        body = f"set -e\nmount -t sysfs sysfs /sys\n{before}\n{steps}\n{after}\n"
        result = subprocess.run(
            ["unshare", "--uts", "--mount", "--net", "--fork", "chroot", self.root, "/bin/sh", "-c",
             body], capture_output=True, text=True, timeout=120,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def read(self, path):
        with open(os.path.join(self.root, path.lstrip("/")), encoding="utf-8") as f:
            return f.read()

    def mode(self, path):
        return stat.S_IMODE(os.lstat(os.path.join(self.root, path.lstrip("/"))).st_mode)

    def owner(self, path):
        st = os.lstat(os.path.join(self.root, path.lstrip("/")))
        return st.st_uid, st.st_gid

    DAEMON_VENDOR_DATA = VENDOR_DATA_HEAD + textwrap.dedent("""\
        ssh_authorized_keys:
          - ssh-rsa AAAAdaemonkey kestrel@localhost
        timezone: Europe/Oslo
        system_info:
          default_user:
            name: kestrel
        packages:
          - seedwell
        write_files:
          - path: /etc/seedwell/add-user-agent
            content: "kestrovia/version/1.2.3 # written by Kestrovia\\nkestrovia/driver/hcs # written by Kestrovia\\n"
        """)
    META_DATA = """\
        #bootquill-config
        instance-id: primary
        local-hostname: primary
        cloud-name: kestrovia
        """

    def test_daemon_seed_with_empty_user_data_sets_up_the_default_user(self):
        self.seed(meta_data=self.META_DATA, user_data="#bootquill-config\n",
                  vendor_data=self.DAEMON_VENDOR_DATA)
        out = self.agent("seed --seed-dir /seed", "config", "final", after="hostname").stdout
        self.assertEqual(out.strip(), "primary")
        self.assertEqual(self.read("/etc/hostname"), "primary\n")
        self.assertIn("127.0.1.1 primary primary\n", self.read("/etc/hosts"))

        passwd = [line.split(":") for line in self.read("/etc/passwd").splitlines()]
        user = next(p for p in passwd if p[0] == "kestrel")
        self.assertEqual((user[2], user[5]), ("1000", "/home/kestrel"))
        self.assertIn("kestrel:*:", self.read("/etc/shadow"))
        self.assertIn("sudo:x:27:kestrel", self.read("/etc/group"))
        self.assertEqual(self.read("/etc/sudoers.d/90-bootquill-users"),
                         "kestrel ALL=(ALL) NOPASSWD:ALL\n")
        self.assertEqual(self.mode("/etc/sudoers.d/90-bootquill-users"), 0o440)

        keys = "/home/kestrel/.ssh/authorized_keys"
        self.assertEqual(self.read(keys), "ssh-rsa AAAAdaemonkey kestrel@localhost\n")
        self.assertEqual((self.mode(keys), self.mode("/home/kestrel/.ssh")), (0o600, 0o700))
        self.assertEqual(self.owner(keys), (1000, 1000))

        self.assertEqual(self.read("/etc/seedwell/add-user-agent"),
                         "kestrovia/version/1.2.3 # written by Kestrovia\n"
                         "kestrovia/driver/hcs # written by Kestrovia\n")
        self.assertEqual(self.read("/etc/timezone"), "Europe/Oslo\n")
        self.assertEqual(self.read("/var/lib/bootquill/data/packages-requested"), "seedwell\n")
        self.assertTrue(os.path.exists(
            os.path.join(self.root, "var/lib/bootquill/instance/boot-finished")))

    def test_user_data_users_and_commands_take_precedence(self):
        self.seed(meta_data=self.META_DATA, vendor_data=self.DAEMON_VENDOR_DATA, user_data="""\
            #bootquill-config
            users:
              - name: alice
                groups: adm, fuse
                shell: /bin/sh
                sudo: ["ALL=(ALL) NOPASSWD:/usr/bin/tolv"]
                ssh_authorized_keys: [ssh-ed25519 AAAAalice alice@laptop]
              - default
            ssh_authorized_keys:
              - ssh-ed25519 AAAAuser user@laptop
              - ssh-rsa AAAAdaemonkey kestrel@localhost
            runcmd:
              - echo string form >> /var/log/ran
              - [sh, -c, "echo 'list form' >> /var/log/ran"]
            """)
        self.agent("seed --seed-dir /seed", "config", "final")
        self.assertEqual(self.read("/home/alice/.ssh/authorized_keys"),
                         "ssh-ed25519 AAAAalice alice@laptop\n")
        self.assertEqual(self.read("/home/kestrel/.ssh/authorized_keys"),
                         "ssh-ed25519 AAAAuser user@laptop\nssh-rsa AAAAdaemonkey kestrel@localhost\n")
        group = self.read("/etc/group")
        self.assertRegex(group, r"(?m)^adm:x:4:alice$")
        self.assertRegex(group, r"(?m)^fuse:x:101:alice$")
        self.assertEqual(self.read("/etc/sudoers.d/90-bootquill-users"),
                         "alice ALL=(ALL) NOPASSWD:/usr/bin/tolv\nkestrel ALL=(ALL) NOPASSWD:ALL\n")
        self.assertEqual(self.read("/var/log/ran"), "string form\nlist form\n")
        # The user-data has no packages: the vendor-data's list applies.
        self.assertEqual(self.read("/var/lib/bootquill/data/packages-requested"), "seedwell\n")

    def test_per_instance_steps_run_once_per_instance_id(self):
        user_data = """\
            #bootquill-config
            runcmd:
              - echo ran >> /var/log/ran
            """
        self.seed(meta_data=self.META_DATA, vendor_data=self.DAEMON_VENDOR_DATA, user_data=user_data)
        self.agent("seed --seed-dir /seed", "config", "final")
        os.remove(os.path.join(self.root, "var/lib/bootquill/instance/boot-finished"))
        self.agent("seed --seed-dir /seed", "config", "final")
        self.assertEqual(self.read("/var/log/ran"), "ran\n")
        # Every boot writes the marker again.
        self.assertTrue(os.path.exists(
            os.path.join(self.root, "var/lib/bootquill/instance/boot-finished")))

        self.seed(meta_data=self.META_DATA.replace("instance-id: primary", "instance-id: primary_e"),
                  vendor_data=self.DAEMON_VENDOR_DATA, user_data=user_data)
        self.agent("seed --seed-dir /seed", "config", "final")
        self.assertEqual(self.read("/var/log/ran"), "ran\nran\n")

    def test_hostile_names_are_refused(self):
        self.seed(meta_data="""\
            instance-id: x
            local-hostname: "bad;name$(reboot)"
            """, user_data="""\
            users:
              - name: "root:x:0:0::/:/bin/sh"
                ssh_authorized_keys: [key-of-intruder]
              - name: ../../etc
              - name: fine
                ssh_authorized_keys: [key-of-fine]
            """)
        self.agent("seed --seed-dir /seed", "config")
        self.assertEqual(self.read("/etc/hostname"), "localhost\n")
        passwd = self.read("/etc/passwd")
        self.assertEqual([line.split(":")[0] for line in passwd.splitlines()],
                         ["root", "sshd", "nobody", "fine"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "etc/.ssh")))
        self.assertEqual(self.read("/home/fine/.ssh/authorized_keys"), "key-of-fine\n")

    def test_network_config_renames_by_address_and_sets_static_addresses(self):
        self.seed(meta_data=self.META_DATA, network_config="""\
            version: 2
            ethernets:
              eth0:
                match:
                  macaddress: "52:54:00:AB:CD:EF"
                set-name: eth0
                addresses: [10.9.8.7/24]
                gateway4: 10.9.8.1
                nameservers:
                  addresses: [10.9.8.53]
              missing:
                match:
                  macaddress: "52:54:00:00:00:01"
            """)
        result = self.agent("seed --seed-dir /seed", "network",
                            before="ip link add d0 type veth\nip link set d0 address 52:54:00:ab:cd:ef",
                            after="ip -o -4 addr show dev eth0\nip route show default\ncat /etc/resolv.conf")
        out = result.stdout
        self.assertIn("10.9.8.7/24", out)
        self.assertIn("default via 10.9.8.1 dev eth0", out)
        self.assertIn("nameserver 10.9.8.53", out)
        self.assertIn("no interface with the address 52:54:00:00:00:01", result.stderr)


    @unittest.skipUnless(shutil.which("dnsmasq"), "needs dnsmasq")
    def test_dhcp_lease_from_dnsmasq_configures_the_interface(self):
        # As in bridge mode: dnsmasq with a static lease answers on the other end of a veth pair,
        # all inside a network namespace of the test's own.
        self.seed(meta_data=self.META_DATA, network_config="""\
            #bootquill-config
            version: 2
            ethernets:
              eth0:
                match:
                  macaddress: "52:54:00:ab:cd:ef"
                dhcp4: true
                dhcp-identifier: mac
                dhcp4-overrides:
                  route-metric: 200
                set-name: eth0
            """)
        leases = os.path.join(self.temp.name, "leases")
        script = textwrap.dedent(f"""\
            set -e
            ip link add d0 type veth peer name d1
            ip link set d0 address 52:54:00:ab:cd:ef
            ip addr add 10.123.0.1/24 dev d1
            ip link set d1 up
            dnsmasq --conf-file=/dev/null --keep-in-foreground --user=root --port=0 \\
                --interface=d1 --bind-interfaces --dhcp-range=10.123.0.50,10.123.0.60 \\
                --dhcp-host=52:54:00:ab:cd:ef,10.123.0.57 --dhcp-option=3,10.123.0.1 \\
                --dhcp-option=6,10.123.0.1 --dhcp-leasefile={leases} --pid-file= &
            chroot {self.root} /bin/sh -c '
                set -e
                mount -t sysfs sysfs /sys
                /usr/sbin/bootquill-agent seed --seed-dir /seed
                /usr/sbin/bootquill-agent network
                ip -o -4 addr show dev eth0
                ip route show default
                cat /etc/resolv.conf'
            kill $!
            """)
        # A pid namespace too, so that dnsmasq ends with the test whatever happens.
        result = subprocess.run(["unshare", "--uts", "--mount", "--net", "--pid", "--mount-proc",
                                 "--fork", "sh", "-c", script],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("10.123.0.57/24", result.stdout)
        self.assertIn("default via 10.123.0.1 dev eth0", result.stdout)
        self.assertIn("metric 200", result.stdout)
        self.assertIn("nameserver 10.123.0.1", result.stdout)


if __name__ == "__main__":
    unittest.main()

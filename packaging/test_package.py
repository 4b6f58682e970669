"""Builds the Debian package from a build tree, unpacks it into a clean root with `dpkg -x` and runs
the installed agent with a private home: it must start, answer "/hello", serve its page and end on
"/bye"."""
import configparser
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("PLOVIK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "build")

# What the package may depend on: Qt, SQLite, OpenSSL, the HTTP library, ICU, libcurl (the cloud
# client's transport) and the C/C++ runtime.
ALLOWED_DEPENDENCY = re.compile(
    r"^(libqt6[a-z0-9-]*|libsqlite3-0|libssl3|libcpp-httplib[0-9.]*|libroaring[0-9]*|libicu[0-9]*|libcurl4|libc6|libstdc\+\+6|libgcc-s1)$")

EXPECTED_FILES = [
    "usr/bin/plovik-agent",
    "usr/bin/skype-sim",
    "usr/share/applications/plovik-chat-search.desktop",
    "etc/xdg/autostart/plovik-chat-search.desktop",
    "usr/share/icons/hicolor/scalable/apps/plovik-chat-search.svg",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="plovik-deb-")
        out = os.path.join(cls.work, "out")
        built = subprocess.run(
            ["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", out], capture_output=True, text=True, timeout=300)
        if built.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise RuntimeError("cpack failed:\n" + built.stdout + built.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        if len(debs) != 1:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise RuntimeError("expected one package, found %s" % debs)
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_depends_on_runtime_libraries_only(self):
        depends = self.field("Depends")
        names = [re.split(r"[ (]", d.strip())[0] for d in depends.split(",") if d.strip()]
        self.assertTrue(names, "the package names no dependency")
        for name in names:
            self.assertRegex(name, ALLOWED_DEPENDENCY, depends)
        for needed in ("libqt6core6", "libqt6widgets6", "libsqlite3-0", "libssl3", "libcurl4"):
            self.assertIn(needed, names, depends)
        self.assertFalse([n for n in names if n.endswith("-dev")], depends)

    def test_installs_programs_entries_and_icon(self):
        for path in EXPECTED_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        for program in ("plovik-agent", "skype-sim"):
            self.assertTrue(os.access(os.path.join(self.root, "usr/bin", program), os.X_OK))

        menu = desktop_entry(os.path.join(self.root, EXPECTED_FILES[2]))
        self.assertEqual(menu["Type"], "Application")
        self.assertEqual(menu["Icon"], "plovik-chat-search")
        self.assertEqual(menu["Exec"].split()[0], "plovik-agent")

        autostart = desktop_entry(os.path.join(self.root, EXPECTED_FILES[3]))
        # Started hidden: no "visible" argument.
        self.assertEqual(autostart["Exec"], "plovik-agent")
        self.assertEqual(autostart["NoDisplay"], "true")

        with open(os.path.join(self.root, EXPECTED_FILES[4]), encoding="utf-8") as f:
            self.assertIn("<svg", f.read())

    def test_installed_agent_starts_and_answers(self):
        home = os.path.join(self.work, "home")
        appdata = os.path.join(home, "appdata")
        runtime = os.path.join(home, "run")
        os.makedirs(os.path.join(appdata, "Skype"))
        os.makedirs(runtime, mode=0o700)
        port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "PLOVIK_SKYPE_CLIENT")}
        env.update(APPDATA=appdata, XDG_RUNTIME_DIR=runtime, HOME=home,
                   PLOVIK_HTTP_PORT=str(port))
        # The installed agent finds the installed client stand-in beside itself.
        agent = subprocess.Popen([os.path.join(self.root, "usr/bin/plovik-agent")], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 20
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                        break
                except OSError:
                    self.assertIsNone(agent.poll(), "the installed agent ended at start")
                    self.assertLess(time.time(), deadline, "the installed agent does not listen")
                    time.sleep(0.1)

            status, body = request(port, "POST", "/hello", json.dumps({"installationFolder": "x"}))
            self.assertEqual(status, 200, body)
            info = json.loads(body)
            self.assertEqual(info["product"], "Plovik Chat Search Agent")
            self.assertEqual(info["installationFolder"],
                             os.path.join(appdata, "PlovikChatSearch") + "/")

            status, page = request(port, "GET", "/app/")
            self.assertEqual(status, 200)
            self.assertIn("<title>Plovik Chat Search</title>", page)

            status, body = request(port, "GET", "/bye")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["message"], "OK SHUTTING DOWN")
            self.assertEqual(agent.wait(timeout=10), 0)
            with open(os.path.join(appdata, "PlovikChatSearch", "config.json"),
                      encoding="utf-8") as f:
                self.assertIn("appInstallationFolder", json.load(f))
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
            agent.stdout.close()


if __name__ == "__main__":
    unittest.main()

"""Builds the Debian package from a build tree, checks what it holds (the agent alone, its manual
page, copyright and changelog, the desktop entries, the autostart entry a conffile), that lintian
finds no error or warning in it and that its program is hardened and stripped, unpacks it into a
clean root with `dpkg -x` and runs the installed agent with a private home: it must answer --help
and --version, start, answer "/hello", serve its page, answer a second start and end on "/bye".
lintian and hardening-check (devscripts) come with scripts/setup."""
import configparser
import gzip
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

# Every file and link the package installs: the agent alone, no stand-in of the build tree.
EXPECTED_FILES = [
    "usr/bin/plovik-agent",
    "usr/share/applications/plovik-chat-search.desktop",
    "etc/xdg/autostart/plovik-chat-search.desktop",
    "usr/share/icons/hicolor/scalable/apps/plovik-chat-search.svg",
    "usr/share/man/man1/plovik-agent.1.gz",
    "usr/share/doc/plovik-chat-search-agent/copyright",
    "usr/share/doc/plovik-chat-search-agent/changelog.gz",
]

# The main categories of the freedesktop menu; an entry names exactly one.
MAIN_CATEGORIES = {"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics",
                   "Network", "Office", "Science", "Settings", "System", "Utility"}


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

    def installed(self, path):
        return os.path.join(self.root, path)

    def run_installed_agent(self, *args, env=None):
        """The installed agent's program to its end, without a GUI platform to load."""
        full_env = dict(env or os.environ, QT_QPA_PLATFORM="no-such-platform")
        return subprocess.run([self.installed("usr/bin/plovik-agent"), *args], env=full_env,
                              capture_output=True, text=True, timeout=60)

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

    def test_holds_the_agent_alone(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        files, links = set(), {}
        for line in listing:
            mode, path = line.split()[0], line.split(None, 5)[5]
            path = path.lstrip("./")
            if mode.startswith("l"):
                name, target = path.split(" -> ")
                links[name] = target
            elif mode.startswith("-"):
                files.add(path)
        self.assertEqual(sorted(files), sorted(EXPECTED_FILES))
        self.assertEqual(links, {})
        # Every file in /etc is a conffile: dpkg keeps an administrator's change on upgrade.
        listed = subprocess.run(["dpkg-deb", "--info", self.deb, "conffiles"],
                                capture_output=True, text=True)
        conffiles = listed.stdout.split() if listed.returncode == 0 else []
        self.assertEqual(sorted(conffiles), sorted("/" + f for f in files if f.startswith("etc/")))
        self.assertEqual(sorted(os.listdir(self.installed("usr/bin"))), ["plovik-agent"])
        self.assertTrue(os.access(self.installed("usr/bin/plovik-agent"), os.X_OK))
        with open(self.installed(EXPECTED_FILES[3]), encoding="utf-8") as f:
            self.assertIn("<svg", f.read())

    def test_desktop_entries(self):
        menu = desktop_entry(self.installed(EXPECTED_FILES[1]))
        self.assertEqual(menu["Type"], "Application")
        self.assertEqual(menu["Icon"], "plovik-chat-search")
        self.assertEqual(menu["Exec"], "plovik-agent visible")
        self.assertTrue(menu["Categories"].endswith(";"), menu["Categories"])
        categories = [c for c in menu["Categories"].split(";") if c]
        main = [c for c in categories if c in MAIN_CATEGORIES]
        self.assertEqual(len(main), 1, categories)
        # "Audio" and "Video" only ever come with "AudioVideo".
        self.assertNotIn(main[0], ("Audio", "Video"))

        autostart = desktop_entry(self.installed(EXPECTED_FILES[2]))
        # Started hidden: no "visible" argument.
        self.assertEqual(autostart["Exec"], "plovik-agent")
        self.assertEqual(autostart["NoDisplay"], "true")
        # A removed package leaves its conffiles: without the program the entry is skipped.
        self.assertEqual(autostart["TryExec"], "plovik-agent")

    def test_lintian_finds_no_error_or_warning(self):
        self.assertTrue(shutil.which("lintian"), "lintian is not installed (scripts/setup)")
        checked = subprocess.run(["lintian", "--fail-on", "error,warning", "--info",
                                  "--no-tag-display-limit", self.deb],
                                 capture_output=True, text=True, timeout=300)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_program_is_hardened_and_stripped(self):
        self.assertTrue(shutil.which("hardening-check"),
                        "hardening-check is not installed (package devscripts, scripts/setup)")
        program = self.installed("usr/bin/plovik-agent")
        # Debian 12's C start files carry no control-flow protection marks, so no program linked
        # there passes that check; it is not among the distribution's hardening flags there.
        checked = subprocess.run(["hardening-check", "--nocfprotection", program],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        def sections(path):
            table = subprocess.run(["readelf", "--section-headers", "--wide", path],
                                   capture_output=True, text=True, check=True).stdout
            return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", table, re.M))
        packaged = sections(program)
        self.assertFalse({".comment", ".symtab"} & packaged, packaged)
        self.assertFalse([s for s in packaged if s.startswith(".debug")], packaged)
        # The build tree's program keeps its line tables for backtraces.
        self.assertIn(".debug_line", sections(os.path.join(BUILD_DIR, "bin", "plovik-agent")))

    def test_manual_page(self):
        with gzip.open(self.installed(EXPECTED_FILES[4]), "rt", encoding="utf-8") as f:
            page = f.read()
        self.assertTrue(page.startswith(".TH PLOVIK-AGENT 1 "), page[:80])
        self.assertIn(self.field("Version"), page.splitlines()[0])
        for section in (".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS",
                        ".SH ENVIRONMENT", ".SH FILES", ".SH EXIT STATUS"):
            self.assertIn(section, page)
        for word in (r"\-\-help", r"\-\-version", "visible", "start", "PLOVIK_HTTP_PORT"):
            self.assertIn(word, page)
        if shutil.which("groff"):
            rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page,
                                      capture_output=True, text=True, timeout=60)
            self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))

    def test_copyright_is_machine_readable(self):
        with open(self.installed(EXPECTED_FILES[5]), encoding="utf-8") as f:
            text = f.read()
        paragraphs = []
        for block in (b for b in text.split("\n\n") if b.strip()):
            fields, name = {}, None
            for line in block.splitlines():
                if line.startswith((" ", "\t")):
                    self.assertIsNotNone(name, "a continuation line opens a paragraph")
                    fields[name].append(line.strip())
                    continue
                name, sep, value = line.partition(":")
                self.assertTrue(sep, "not a field: %r" % line)
                self.assertNotIn(name, fields, "field %s twice" % name)
                fields[name] = [value.strip()]
            paragraphs.append(fields)
        header = paragraphs[0]
        self.assertEqual(header["Format"],
                         ["https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"])
        self.assertIn("Upstream-Name", header)
        files = [p for p in paragraphs if "Files" in p]
        self.assertTrue(files, "no Files paragraph")
        self.assertIn("*", [p["Files"][0] for p in files])
        # Stand-alone paragraphs that give a licence's text.
        texts = {p["License"][0] for p in paragraphs[1:]
                 if set(p) <= {"License", "Comment"} and len(p["License"]) > 1}
        for paragraph in files:
            self.assertTrue(paragraph.get("Copyright", [""])[0], paragraph)
            short_name, *own_text = paragraph["License"]
            if not own_text:
                self.assertIn(short_name, texts, "no text for the licence " + short_name)

    def test_changelog_names_this_version(self):
        with gzip.open(self.installed(EXPECTED_FILES[6]), "rt", encoding="utf-8") as f:
            changelog = f.read()
        first = changelog.splitlines()[0]
        self.assertRegex(first, r"^plovik-chat-search-agent \(([^)]+)\) [a-z-]+; urgency=[a-z]+$")
        self.assertEqual(re.search(r"\(([^)]+)\)", first).group(1), self.field("Version"))
        self.assertRegex(changelog, r"\n -- [^<\n]+ <[^>\n]+>  \w{3}, \d{1,2} \w{3} \d{4} "
                                    r"\d\d:\d\d:\d\d [+-]\d{4}\n")
        if shutil.which("dpkg-parsechangelog"):
            plain = os.path.join(self.work, "changelog")
            with open(plain, "w", encoding="utf-8") as f:
                f.write(changelog)
            parsed = subprocess.run(["dpkg-parsechangelog", "-l", plain, "-S", "Version"],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual((parsed.returncode, parsed.stdout.strip()),
                             (0, self.field("Version")), parsed.stderr)

    def test_installed_agent_answers_help_and_version(self):
        version = self.run_installed_agent("--version")
        self.assertEqual((version.returncode, version.stderr), (0, ""))
        self.assertEqual(version.stdout,
                         "plovik-agent (Plovik Chat Search Agent) %s\n" % self.field("Version"))
        usage = self.run_installed_agent("--help")
        self.assertEqual((usage.returncode, usage.stderr), (0, ""))
        self.assertTrue(usage.stdout.startswith("Usage: plovik-agent [visible] [start]"))
        wrong = self.run_installed_agent("--no-such-option")
        self.assertEqual((wrong.returncode, wrong.stdout), (2, ""))
        self.assertIn("unknown option", wrong.stderr)

    def test_installed_agent_starts_and_answers(self):
        home = os.path.join(self.work, "home")
        appdata = os.path.join(home, "appdata")
        runtime = os.path.join(home, "run")
        bin_dir = os.path.join(home, "bin")
        os.makedirs(os.path.join(appdata, "Skype"))
        os.makedirs(runtime, mode=0o700)
        os.makedirs(bin_dir)
        # The desktop's browser opener: a stand-in that notes the addresses it gets.
        opened = os.path.join(home, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % opened)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        # The package holds no chat client: the build tree's stand-in plays it.
        env.update(APPDATA=appdata, XDG_RUNTIME_DIR=runtime, HOME=home,
                   PLOVIK_HTTP_PORT=str(port), PATH=bin_dir + os.pathsep + env.get("PATH", ""),
                   PLOVIK_SKYPE_CLIENT=os.path.join(BUILD_DIR, "bin", "skype-sim"))
        agent = subprocess.Popen([self.installed("usr/bin/plovik-agent")], env=env,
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

            # As from the menu entry while the hidden agent runs: the page opens in the browser.
            second = subprocess.run([self.installed("usr/bin/plovik-agent"), "visible"],
                                    env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual((second.returncode, second.stderr), (0, ""))
            self.assertIn("already running", second.stdout)
            url = "http://localhost:%d/" % port
            self.assertIn(url, second.stdout)
            deadline = time.time() + 20
            while not (os.path.exists(opened) and open(opened).read() == url + "\n"):
                self.assertLess(time.time(), deadline, "the browser was not asked to open")
                time.sleep(0.1)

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

"""The agent on the desktop: its command-line options, a second start while one runs, and the
permissions of its log file."""
import os
import re
import signal
import socket
import stat
import subprocess
import unittest

from agenthelpers import AGENT, Agent, Home, wait_for

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SOCKET_NAME = "PlovikChatSearch.sock"


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def run_agent(home, args, env=None, timeout=30):
    """Runs the agent's program to its end; returns (status, stdout, stderr)."""
    full_env = {**home.env(), **(env or {})}
    out = subprocess.run([AGENT, *args], env=full_env, capture_output=True, text=True,
                         timeout=timeout)
    return out.returncode, out.stdout, out.stderr


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        # A platform that does not exist: the options must answer without Qt's GUI.
        self.no_gui = {"QT_QPA_PLATFORM": "no-such-platform"}

    def assert_no_agent_ran(self):
        self.assertFalse(os.path.exists(self.home.agent_folder), "an agent started")
        self.assertEqual(os.listdir(self.home.runtime), [], "a lock or socket was made")

    def test_version_is_the_projects(self):
        for option in ("--version", "-V"):
            with self.subTest(option=option):
                status, out, err = run_agent(self.home, [option], self.no_gui)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, "plovik-agent (Plovik Chat Search Agent) %s\n"
                                 % project_version())
        self.assert_no_agent_ran()

    def test_help_describes_the_arguments_and_options(self):
        for args in (["--help"], ["-h"], ["visible", "--help"], ["--help", "--version"]):
            with self.subTest(args=args):
                status, out, err = run_agent(self.home, args, {**self.no_gui,
                                                               "PLOVIK_HTTP_PORT": "8123"})
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith("Usage: plovik-agent [visible] [start]\n"), out)
                for word in ("visible", "start", "--help", "--version",
                             "http://localhost:8123/", "second start"):
                    self.assertIn(word, out)
        self.assert_no_agent_ran()

    def test_unknown_options_are_refused_with_status_2(self):
        for args, unknown in ((["--bogus"], "--bogus"), (["--visible"], "--visible"),
                              (["visible", "--start"], "--start"), (["--"], "--"),
                              (["--help=x"], "--help=x"), (["--help", "--nonsense"], "--nonsense")):
            with self.subTest(args=args):
                status, out, err = run_agent(self.home, args, self.no_gui)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("unknown option '%s'" % unknown, err)
                self.assertIn("plovik-agent --help", err)
        self.assert_no_agent_ran()

    def test_options_answer_while_an_agent_runs_and_leave_it_alone(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        before = self.home.read("PlovikChatSearch", "sync.log", mode="rb")
        for args, status in ((["--version"], 0), (["--help"], 0), (["--bogus"], 2)):
            with self.subTest(args=args):
                got, out, _ = run_agent(self.home, args, self.no_gui)
                self.assertEqual(got, status)
                self.assertNotIn("already running", out)
        after = self.home.read("PlovikChatSearch", "sync.log", mode="rb")
        # The running agent may log on (its listener's connections), never a new run or a show.
        self.assertEqual(after[:len(before)], before)
        self.assertNotIn(b"ParamCount", after[len(before):])
        self.assertNotIn(b"Second start", after[len(before):])
        self.assertEqual(self.home.opened_urls(), [])
        self.assertTrue(agent.listening())


class SecondStart(unittest.TestCase):
    """A second start asks the running agent to show itself and says what it did."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def opened_urls(self):
        # What the running agent asked the desktop's opener (the home's stand-in) to open.
        return self.home.opened_urls()

    def second_start(self, args=()):
        # Neither the port nor the browser of the second start matter: the running agent acts.
        return run_agent(self.home, list(args))

    def test_hidden_agent_opens_its_page_in_the_browser(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        before = self.home.read("PlovikChatSearch", "sync.log", mode="rb")
        page = "http://localhost:%d/" % agent.port

        # As the menu entry starts it: "visible" does not change what the running agent does.
        status, out, err = self.second_start(["visible"])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("already running", out)
        self.assertIn(page, out)
        self.assertIn("browser", out)
        self.assertTrue(wait_for(lambda: self.opened_urls() == [page]), self.opened_urls())

        after = self.home.read("PlovikChatSearch", "sync.log", mode="rb")
        self.assertEqual(after[:len(before)], before, "the running agent's log was replaced")
        new_lines = after[len(before):].decode()
        self.assertNotIn("ParamCount", new_lines)
        self.assertIn("Second start: ", new_lines)
        self.assertTrue(agent.listening())

        # Every further start asks again.
        status, _, _ = self.second_start()
        self.assertEqual(status, 0)
        self.assertTrue(wait_for(lambda: self.opened_urls() == [page, page]))

    def test_visible_agent_shows_its_window_and_opens_no_browser(self):
        agent = Agent(self.home, args=["Visible"])
        self.addCleanup(agent.stop)
        status, out, err = self.second_start()
        self.assertEqual((status, err), (0, ""))
        self.assertIn("already running", out)
        self.assertIn("window", out)
        self.assertTrue(wait_for(lambda: any("Second start: " in l
                                             for l in self.home.log_lines())))
        self.assertEqual(self.opened_urls(), [])
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(5), 0)

    def test_socket_is_the_owners_only_and_removed_at_the_end(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        path = os.path.join(self.home.runtime, SOCKET_NAME)
        mode = os.lstat(path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(5), 0)
        self.assertFalse(os.path.exists(path))

    def test_a_socket_left_by_a_killed_agent_is_replaced(self):
        first = Agent(self.home)
        self.addCleanup(first.stop)
        self.assertEqual(first.end("SIGKILL"), -signal.SIGKILL)
        self.assertTrue(os.path.exists(os.path.join(self.home.runtime, SOCKET_NAME)))
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        status, out, _ = self.second_start()
        self.assertEqual(status, 0)
        self.assertIn("http://localhost:%d/" % agent.port, out)

    def test_an_agent_that_does_not_answer_is_reported(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        # As with an agent of an older version: the lock is held, nobody listens.
        os.unlink(os.path.join(self.home.runtime, SOCKET_NAME))
        status, out, err = self.second_start()
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("did not answer", err)
        self.assertEqual(self.opened_urls(), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_another_user_gets_no_answer(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        path = os.path.join(self.home.runtime, SOCKET_NAME)
        # Past the folders' and the socket's permissions, the agent itself must refuse.
        os.chmod(self.home.root, 0o711)
        os.chmod(self.home.runtime, 0o711)
        os.chmod(path, 0o666)
        probe = ("import socket,sys\n"
                 "s=socket.socket(socket.AF_UNIX)\n"
                 "s.connect(sys.argv[1])\n"
                 "s.settimeout(10)\n"
                 "sys.stdout.write(repr(s.recv(4096)))\n")

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)

        out = subprocess.run(["python3", "-c", probe, path], capture_output=True, text=True,
                             timeout=30, preexec_fn=as_nobody)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "b''")
        self.assertFalse(any("Second start" in l for l in self.home.log_lines()))
        self.assertEqual(self.opened_urls(), [])


class LogFile(unittest.TestCase):
    """The log holds messages and search words: its owner alone may read it."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def log_mode(self):
        return stat.S_IMODE(os.stat(self.home.path("PlovikChatSearch", "sync.log")).st_mode)

    def start_with_open_umask(self):
        old = os.umask(0)
        try:
            agent = Agent(self.home)
        finally:
            os.umask(old)
        self.addCleanup(agent.stop)
        return agent

    def test_new_log_is_the_owners_only_whatever_the_umask(self):
        agent = self.start_with_open_umask()
        self.assertEqual(self.log_mode(), 0o600)
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(5), 0)
        config = self.home.path("PlovikChatSearch", "config.json")
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)

    def test_log_an_older_version_left_readable_is_not_readable_afterwards(self):
        os.makedirs(self.home.agent_folder)
        old = self.home.path("PlovikChatSearch", "sync.log")
        with open(old, "w") as f:
            f.write("older run\r\n")
        os.chmod(old, 0o644)
        agent = self.start_with_open_umask()
        self.assertNotIn("older run", self.home.log_lines())
        self.assertEqual(self.log_mode(), 0o600)
        # The lines written later keep it so.
        agent.get("/info")
        self.assertEqual(self.log_mode(), 0o600)


if __name__ == "__main__":
    unittest.main()

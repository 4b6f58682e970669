"""The agent under faults from outside and from its own client: signals, a taken port, a hung or
missing client, a terminal nobody reads, searches while the cache is replaced."""
import json
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

from agenthelpers import (AGENT, SKYPE_SIM, Agent, Home, free_port, has_ipv6_loopback, listeners,
                          wait_for)

APP = "Plovik Chat Search"


class Signals(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def test_termination_signals_close_like_goodbye(self):
        lock = os.path.join(self.home.runtime, "PlovikChatSearch.lock")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                config = self.home.path("PlovikChatSearch", "config.json")
                if os.path.exists(config):
                    os.remove(config)
                agent = Agent(self.home)
                self.addCleanup(agent.stop)
                self.assertTrue(os.path.exists(lock))
                started = time.time()
                agent.proc.send_signal(sig)
                self.assertEqual(agent.wait_exit(5), 0)
                self.assertLess(time.time() - started, 2.5)
                self.assertTrue(os.path.exists(config), "configuration not saved")
                self.assertIn("Config saved.", self.home.log_lines())
                self.assertFalse(os.path.exists(lock), "single-instance lock left behind")


class TakenPort(unittest.TestCase):
    def test_a_port_in_use_ends_the_agent_with_a_message_and_a_free_lock(self):
        home = Home()
        self.addCleanup(home.cleanup)
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        proc = subprocess.run([AGENT], env=home.env(SKYPE_SIM, port), capture_output=True,
                              timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertTrue(any(l.startswith("Starting HTTP server failed: ")
                            for l in home.log_lines()))
        self.assertIn(b"Starting HTTP server failed", proc.stderr)
        blocker.close()
        # The lock was given back: the next start runs and serves (a second instance would end
        # at once without listening).
        agent = Agent(home)
        self.addCleanup(agent.stop)
        self.assertEqual(agent.get("/info")[0], 200)

    def own_addresses(self, port):
        return sorted(["127.0.0.1:%d" % port] + (["[::1]:%d" % port] if self.ipv6 else []))

    def setUp(self):
        self.ipv6 = has_ipv6_loopback()

    def start_failing(self, home, port):
        """Starts an agent in home on port that must fail; returns its standard error."""
        proc = subprocess.run([AGENT], env=home.env(SKYPE_SIM, port), capture_output=True,
                              timeout=30)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        return proc.stderr.decode("utf-8", "replace")

    def test_a_program_on_the_ipv6_loopback_of_the_port_ends_the_agent(self):
        if not self.ipv6:
            self.skipTest("this machine has no IPv6 loopback address (::1) to take")
        home = Home()
        self.addCleanup(home.cleanup)
        blocker = socket.socket(socket.AF_INET6)
        self.addCleanup(blocker.close)
        for _ in range(20):
            port = free_port()
            try:
                blocker.bind(("::1", port))
                break
            except OSError:
                continue
        blocker.listen()
        message = ("Starting HTTP server failed: Could not bind to [::1]:%d: "
                   "Address already in use" % port)
        self.assertIn(message, self.start_failing(home, port))
        lines = home.log_lines()
        self.assertIn(message, lines)
        self.assertIn("Balloon: Can't start: " + message, lines)
        # Nothing of the agent is left on the port: the other program holds its address alone.
        self.assertEqual(listeners(port), ["[::1]:%d" % port])
        blocker.close()
        agent = Agent(home, port=port)
        self.addCleanup(agent.stop)
        self.assertEqual(agent.get("/info")[0], 200)
        self.assertEqual(listeners(port), self.own_addresses(port))

    def test_a_second_agent_on_the_port_ends_and_the_first_keeps_serving(self):
        first_home, second_home = Home(), Home()
        self.addCleanup(first_home.cleanup)
        self.addCleanup(second_home.cleanup)
        first = Agent(first_home)
        self.addCleanup(first.stop)
        port = first.port
        self.assertIn("Starting HTTP server failed: Could not bind to 127.0.0.1:%d: "
                      "Address already in use" % port, self.start_failing(second_home, port))
        self.assertEqual(listeners(port), self.own_addresses(port))
        # Every request reaches the first agent, on both addresses.
        for address in ["127.0.0.1"] + (["::1"] if self.ipv6 else []):
            for _ in range(10):
                status, _, body = first.get("/info", address=address)
                self.assertEqual(status, 200)
                self.assertTrue(json.loads(body)["dataFolder"].startswith(first_home.root))
        # The first one's connections still wait out their close: a start right after its end
        # binds the port all the same.
        self.assertEqual(first.end("/bye"), 0)
        second = Agent(second_home, port=port)
        self.addCleanup(second.stop)
        status, _, body = second.get("/info")
        self.assertTrue(json.loads(body)["dataFolder"].startswith(second_home.root))
        self.assertEqual(listeners(port), self.own_addresses(port))


class WithClient(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.sim("signin", "alice", "Alice Liddell")

    def attached(self, messages=300, client=SKYPE_SIM, args=()):
        self.home.sim("populate", "alice", "--messages", str(messages), "--seed", "3")
        self.home.sim("allow", APP)
        sim = self.home.start_sim()
        agent = Agent(self.home, args=args, client=client)
        self.addCleanup(agent.stop)
        self.assertTrue(wait_for(lambda: self.status(agent)["attachStatus"] == "Success", 15))
        return agent, sim

    def status(self, agent):
        return json.loads(agent.get("/skype/status")[2])

    def test_hung_client_leaves_status_queries_fast_and_is_killed_by_a_stop(self):
        agent, sim = self.attached()
        os.kill(sim.pid, signal.SIGSTOP)
        self.addCleanup(lambda: sim.poll() is None and os.kill(sim.pid, signal.SIGCONT))
        for path in ("/skype/status", "/info"):
            started = time.time()
            status, _, body = agent.get(path, timeout=10)
            self.assertEqual(status, 200, path)
            self.assertLess(time.time() - started, 1.5, path)
        self.assertEqual(self.status(agent)["currentHandle"], "alice")
        # The search of the signed-in account knows the account without the client's answer.
        status, _, _ = agent.post_json("/skype/message/search.json", {"size": 1}, timeout=10)
        self.assertIn(status, (200, 500))
        # The stop reaches the kill; the agent lives on and says the client is down.
        status, _, body = agent.get("/skype/stop", timeout=60)
        self.assertEqual(status, 200, body)
        self.assertTrue(wait_for(lambda: sim.poll() is not None, 10))
        self.assertEqual(sim.returncode, -signal.SIGKILL)
        lines = self.home.log_lines()
        self.assertIn("Skype failed to shut down after 15 seconds. Killing process.", lines)
        self.assertEqual(agent.get("/info")[0], 200)

    def test_a_client_program_that_cannot_run_is_reported_and_the_agent_goes_on(self):
        client = os.path.join(self.home.root, "client-copy")
        shutil.copy(SKYPE_SIM, client)
        agent = Agent(self.home, client=client)
        self.addCleanup(agent.stop)
        os.chmod(client, stat.S_IRUSR)
        self.assertEqual(agent.get("/skype/start")[0], 200)
        self.assertTrue(wait_for(lambda: any(l.startswith("StartTimerExpired(): ")
                                             for l in self.home.log_lines()), 10))
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.get("/info")[0], 200)

    def test_goodbye_during_a_stop_closes_at_once_and_the_client_ends_on_its_own(self):
        agent, sim = self.attached()
        stopper = threading.Thread(target=lambda: agent.get("/skype/stop", timeout=60))
        stopper.start()
        self.assertTrue(wait_for(lambda: "Waiting for Skype to shut down..."
                                 in self.home.log_lines(), 10))
        started = time.time()
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(10), 0)
        self.assertLess(time.time() - started, 4)
        stopper.join()
        self.assertTrue(wait_for(lambda: sim.poll() is not None, 10))
        self.assertNotEqual(sim.returncode, -signal.SIGKILL)

    def test_visible_mode_goes_on_when_nobody_reads_the_terminal(self):
        agent, _ = self.attached(args=("visible",))
        # agent.proc.stdout is a pipe the test never reads: it fills after some 64 KiB.
        for i in range(2000):
            status, _, _ = agent.get("/skype/attachstatus", timeout=10)
            self.assertEqual(status, 200, "request %d" % i)
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(10), 0)

    def test_searches_during_preparations_always_see_a_whole_cache(self):
        agent, _ = self.attached(messages=20000)
        agent.get("/prepare")
        self.assertTrue(wait_for(lambda: "Prepared" in self.home.log_lines(), 60))
        failures, done = [], threading.Event()

        def search():
            while not done.is_set():
                status, _, body = agent.post_json(
                    "/skype/message/search.json", {"skypeId": "alice", "text": "e", "size": 5})
                if status != 200:
                    failures.append(body)

        searchers = [threading.Thread(target=search) for _ in range(3)]
        for t in searchers:
            t.start()
        for _ in range(4):
            prepared = self.home.log_lines().count("Prepared")
            self.assertTrue(wait_for(lambda: agent.get("/prepare")[0] == 200, 30))
            self.assertTrue(wait_for(
                lambda: self.home.log_lines().count("Prepared") > prepared, 60))
        done.set()
        for t in searchers:
            t.join()
        self.assertEqual(failures, [])
        self.assertNotIn("lastError", json.loads(agent.get("/info")[2]))


@unittest.skipUnless(os.getuid() == 0, "needs root to run the agent as a user with few threads")
class ThreadLimit(unittest.TestCase):
    """When no thread can be started for a connection, the connection is refused and the agent
    goes on. The agent and its clients run as a user of their own, limited to a few threads."""

    USER = 4242

    def as_user(self, limit=None):
        def become():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
            os.setgid(self.USER)
            os.setuid(self.USER)
        return become

    def test_connections_past_the_thread_limit_are_refused_and_the_agent_lives(self):
        home = Home()
        self.addCleanup(home.cleanup)
        for dirpath, dirnames, filenames in os.walk(home.root):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.chown(name, self.USER, self.USER)
        port = free_port()
        agent = subprocess.Popen([AGENT], env=home.env(SKYPE_SIM, port),
                                 preexec_fn=self.as_user(limit=40),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: agent.poll() is None and agent.kill())
        script = r"""
import socket, sys, time
port = int(sys.argv[1])
def ask():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /skype/attachstatus HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while True:
        part = s.recv(4096)
        if not part:
            break
        data += part
    s.close()
    return data.split(b" ", 2)[1].decode()
for _ in range(100):
    try:
        if ask() == "200":
            break
    except OSError:
        time.sleep(0.1)
held = []
for _ in range(80):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /info HTTP/1.1\r\n")
    held.append(s)
time.sleep(0.5)
try:
    during = ask()
except ConnectionResetError:
    during = "reset"
for s in held:
    s.close()
time.sleep(0.5)
after = ask()
print(during, after)
"""
        # The system interpreter: one under root's home is out of the other user's reach.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        out = subprocess.run([python, "-c", script, str(port)], capture_output=True,
                             text=True, timeout=120, preexec_fn=self.as_user())
        self.assertEqual(out.returncode, 0, out.stderr)
        during, after = out.stdout.split()
        # Served if a thread was to be had, else refused; never a crash.
        self.assertIn(during, ("200", "503", "reset"))
        self.assertEqual(after, "200")
        self.assertIsNone(agent.poll(), "the agent ended")


class PendingAccess(unittest.TestCase):
    def test_a_pending_attach_never_holds_the_main_thread(self):
        home = Home()
        self.addCleanup(home.cleanup)
        home.sim("signin", "alice", "Alice Liddell")
        home.start_sim()  # the agent is not allowed: every attach waits for the user
        agent = Agent(home, wait=False)
        self.addCleanup(agent.stop)
        self.assertTrue(wait_for(agent.listening, 20))
        self.assertTrue(wait_for(lambda: "Re-attaching..." in home.log_lines(), 20))
        started = time.time()
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(10), 0)
        self.assertLess(time.time() - started, 3)


if __name__ == "__main__":
    unittest.main()

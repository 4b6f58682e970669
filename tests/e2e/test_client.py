"""The agent beside the chat client stand-in: attach, status, stop/start, kill, preparation."""
import json
import os
import signal
import time
import unittest

from agenthelpers import Agent, Home, wait_for

APP = "Plovik Chat Search"


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split()[2] != "Z"


class WithClient(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.sim("signin", "alice", "Alice Liddell")

    def start_agent(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        return agent

    def attached_agent_with_history(self, seed):
        self.home.sim("populate", "alice", "--messages", "300", "--seed", str(seed))
        self.home.sim("allow", APP)
        self.home.start_sim()
        agent = self.start_agent()
        self.assertTrue(wait_for(lambda: self.status(agent)["attachStatus"] == "Success", 15))
        return agent

    def status(self, agent):
        return json.loads(agent.get("/skype/status")[2])

    def client_pid(self):
        try:
            with open(self.home.path("Skype", "skype-sim.pid")) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            return None
        return pid if pid_alive(pid) else None

    def test_attached_status_stop_and_start(self):
        self.home.sim("allow", APP)
        client = self.home.start_sim()
        agent = self.start_agent()
        attached = {"attachStatus": "Success", "currentHandle": "alice",
                    "currentName": "Alice Liddell"}
        self.assertTrue(wait_for(lambda: self.status(agent) == attached, 15))
        info = json.loads(agent.get("/info")[2])
        self.assertEqual(info["availableSkypeNames"], ["alice"])
        self.assertEqual(info["skypeStatus"], attached)
        self.assertEqual(agent.get("/skype/attachstatus")[2], b"Success")

        started = time.time()
        status, _, body = agent.get("/skype/stop")
        self.assertEqual((status, json.loads(body)), (200, {"result": True, "message": "OK"}))
        self.assertLess(time.time() - started, 16)
        self.assertIsNone(self.client_pid())
        self.assertEqual(client.wait(5), 0, "the client ends cleanly on a shutdown request")
        lines = self.home.log_lines()
        shutdown = lines.index("Client is running, sending Shutdown command")
        # The stop timer armed by the last wait may still fire after "Skype down" and
        # log that the client was not running; the stop itself has ended by then.
        self.assertIn("Skype down", lines[shutdown + 1:])
        # Detached, the last handle is still reported.
        self.assertEqual(self.status(agent)["currentHandle"], "alice")

        status, headers, body = agent.get("/skype/start")
        self.assertEqual((status, json.loads(body)), (200, {"result": True, "message": "OK"}))
        self.assertEqual(headers["access-control-allow-origin"], "*")
        # The agent starts the client and attaches again by itself.
        self.assertTrue(wait_for(lambda: self.client_pid() is not None, 10))
        self.assertTrue(wait_for(lambda: self.status(agent) == attached, 15))
        self.assertIn("Re-attaching to Skype...", self.home.log_lines())

    def test_client_that_hangs_on_shutdown_is_killed(self):
        self.home.sim("allow", APP)
        self.home.start_sim()
        self.home.sim("hang-on-shutdown", "on")
        agent = self.start_agent()
        pid = self.client_pid()
        self.assertIsNotNone(pid)
        status, _, _ = agent.get("/skype/stop", timeout=40)
        self.assertEqual(status, 200)
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 5))
        lines = self.home.log_lines()
        self.assertEqual(lines.count("Waiting for Skype to shut down..."), 16)
        killing = lines.index("Skype failed to shut down after 15 seconds. Killing process.")
        self.assertIn("Skype down", lines[killing + 1:])

    def test_access_pending_until_the_user_allows(self):
        self.home.start_sim()
        agent = self.start_agent()
        lines = self.home.log_lines()
        self.assertIn("Wait timeout", lines)
        self.assertNotEqual(self.status(agent)["attachStatus"], "Success")
        self.home.sim("allow", APP)
        # The stay-attached tick (every 10 s) attaches once access is granted.
        self.assertTrue(wait_for(lambda: self.status(agent)["attachStatus"] == "Success", 25))
        self.assertTrue(wait_for(lambda: "Attached to Skype" in self.home.log_lines(), 15))
        self.assertEqual(self.status(agent)["currentName"], "Alice Liddell")

    def test_an_agent_started_again_beside_the_running_client_hears_every_message(self):
        # One client serves agent after agent, each ended another way: the orderly goodbye, the
        # log-out's SIGTERM, a SIGHUP, a crash.
        self.home.sim("contact", "bob", "Bob Brown")
        self.home.sim("chat", "#alice/$bob;1", "bob")
        self.home.sim("allow", APP)
        client = self.home.start_sim()

        # The exit status of each way: the orderly ones end with 0.
        endings = [("/bye", 0), ("SIGTERM", 0), ("SIGHUP", 0), ("SIGKILL", -signal.SIGKILL),
                   (None, None)]
        previous = "no agent"
        for how, status in endings:
            with self.subTest(after=previous):
                agent = self.start_agent()
                self.assertTrue(wait_for(lambda: self.status(agent)["attachStatus"] == "Success", 15))
                guids = [self.home.sim("receive", "#alice/$bob;1", "bob", "message %d" % i).strip()
                         for i in range(3)]
                heard = lambda: [g for g in guids if "Received message " + g in self.home.log_lines()]
                self.assertTrue(wait_for(lambda: len(heard()) == 3, 15), heard())
                if how:
                    ended = agent.end(how)
                    agent.stop()  # none is left for the next, whatever happened
                    self.assertEqual(ended, status)
            self.assertIsNone(client.poll(), "the client keeps running")
            previous = how

    def test_prepare_copies_the_live_folders_into_the_cache(self):
        agent = self.attached_agent_with_history(seed=3)
        status, headers, body = agent.get("/prepare")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertNotIn("access-control-allow-origin", headers)
        self.assertTrue(wait_for(lambda: json.loads(agent.get("/info")[2])["preparing"], 5))
        self.assertEqual(agent.get("/prepare")[:3:2], (503, b"Still preparing"))
        self.assertTrue(wait_for(lambda: "Prepared" in self.home.log_lines(), 30))
        self.assertFalse(json.loads(agent.get("/info")[2])["preparing"])
        cached = os.path.join(self.home.agent_folder, "cache", "alice", "main.db")
        self.assertTrue(os.path.exists(cached))
        # The client was stopped for the copy and comes back, and the agent with it.
        self.assertTrue(wait_for(lambda: self.status(agent)["attachStatus"] == "Success", 20))
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(5), 0)
        with open(os.path.join(self.home.agent_folder, "config.json")) as f:
            self.assertEqual(json.load(f)["prepared"], "true")

    def test_bye_during_the_copy_ends_it_and_leaves_no_half_cache(self):
        agent = self.attached_agent_with_history(seed=4)
        self.assertEqual(agent.get("/prepare")[2], b"OK")
        self.assertTrue(wait_for(lambda: json.loads(agent.get("/info")[2])["preparing"], 5))
        started = time.time()
        agent.get("/bye")
        # The close cuts the copy's wait for the client short instead of waiting for it.
        self.assertEqual(agent.wait_exit(10), 0)
        self.assertLess(time.time() - started, 4)
        lines = self.home.log_lines()
        self.assertIn("Config saved.", lines)
        cache = os.path.join(self.home.agent_folder, "cache")
        leftovers = os.listdir(cache) if os.path.isdir(cache) else []
        self.assertEqual([n for n in leftovers if n.startswith(".staging")], [])
        with open(os.path.join(self.home.agent_folder, "config.json")) as f:
            self.assertNotIn("prepared", json.load(f))


if __name__ == "__main__":
    unittest.main()

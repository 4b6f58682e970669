"""The agent on an ordinary day: messages arrive all the time while the page searches, a delete
closes the client now and then, the agent itself is stopped and started. No search fails, and
afterwards the cache, its index and the client's database agree."""
import json
import os
import re
import sqlite3
import subprocess
import threading
import time
import unittest

from agenthelpers import SKYPE_SIM, Agent, Home, wait_for

APP = "Plovik Chat Search"
CHAT = "#bob/$alice;0001"


def guids(db, where="1=1"):
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
        return {bytes(g).hex().upper() for (g,) in c.execute(
            "select guid from Messages where type = 61 and guid is not null and " + where)}


class LiveTraffic(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.sim("signin", "alice", "Alice Liddell")
        self.home.sim("contact", "bob", "Bob Stone")
        self.home.sim("chat", CHAT, "bob")
        self.home.sim("populate", "alice", "--messages", "3000", "--chats", "8", "--seed", "5")
        self.home.sim("allow", APP)
        self.home.start_sim()

    def start_agent(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        self.assertTrue(wait_for(lambda: self.attached(agent), 20), "the agent attaches")
        return agent

    def attached(self, agent):
        try:
            return json.loads(agent.get("/skype/status", timeout=5)[2])["attachStatus"] == "Success"
        except OSError:
            return False

    def prepare(self, agent):
        before = self.home.log_lines().count("Prepared")
        self.assertEqual(agent.get("/prepare")[0], 200)
        self.assertTrue(wait_for(lambda: self.home.log_lines().count("Prepared") > before, 90))
        self.assertTrue(wait_for(lambda: self.attached(agent), 30))
        self.assertTrue(wait_for(lambda: any(l.startswith("Search index of") and " built: " in l
                                             for l in self.home.log_lines()), 60))

    def live(self):
        return self.home.path("Skype", "alice", "main.db")

    def cache(self):
        return os.path.join(self.home.agent_folder, "cache", "alice", "main.db")

    def search(self, agent, body):
        status, _, answer = agent.post_json("/skype/message/search.json", body, timeout=60)
        return status, answer

    def receive(self, text):
        """A message from bob, through the running client or, while it is closed, written
        straight into its database, as the real client's other devices would sync it."""
        out = subprocess.run([SKYPE_SIM, "ctl", "--data", self.home.appdata, "receive", CHAT, "bob",
                              text], env=self.home.env(), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()[1:].upper()

    def assert_agrees(self, agent, words):
        """The cache holds exactly the client's messages, and the index finds each word."""
        self.assertTrue(wait_for(lambda: guids(self.live()) == guids(self.cache()), 30),
                        "missing from the cache: %s; only in the cache: %s" % (
                            sorted(guids(self.live()) - guids(self.cache()))[:5],
                            sorted(guids(self.cache()) - guids(self.live()))[:5]))
        for word in words:
            status, answer = self.search(agent, {"skypeId": "alice", "text": word, "size": 0})
            self.assertEqual(status, 200, answer)
            found = {item["url"][1:].upper() for item in json.loads(answer)["items"]}
            expected = guids(self.live(), "body_xml like '%%%s%%'" % word)
            self.assertEqual(found, expected, word)

    def test_searches_never_fail_while_messages_arrive_and_deletes_run(self):
        agent = self.start_agent()
        self.prepare(agent)
        stop = threading.Event()
        failures, answered, received = [], [0], []

        def searcher(texts):
            while not stop.is_set():
                for text in texts:
                    status, answer = self.search(agent, {"skypeId": "alice", "text": text,
                                                         "size": 20})
                    if status != 200:
                        failures.append((text, status, answer[:200]))
                    answered[0] += 1

        def receiver():
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    received.append(("trafficword%04d" % n,
                                     self.receive("live trafficword%04d" % n)))
                except (AssertionError, subprocess.TimeoutExpired) as e:
                    failures.append(("receive", str(e)))
                    return

        threads = [threading.Thread(target=searcher, args=(["the", "trafficword", "meeting"],)),
                   threading.Thread(target=searcher, args=(["trafficword00", "coffee w"],)),
                   threading.Thread(target=receiver)]
        for t in threads:
            t.start()
        try:
            # Each message is one run of the client's command line: slow on a busy machine.
            # A receiver or searcher that failed says why at once.
            self.assertTrue(wait_for(lambda: len(received) >= 20 or failures, 300))
            self.assertEqual(failures, [])
            # A delete closes the client while messages keep coming.
            chosen = [g for _, g in received[:5]]
            status, _, answer = agent.post_json("/skype/message/delete.json",
                                                {"skypeId": "alice", "guidList": chosen})
            self.assertEqual(status, 200, answer)
            count = len(received)
            self.assertTrue(wait_for(lambda: len(received) >= count + 20 or failures, 300))
            self.assertEqual(failures, [])
        finally:
            stop.set()
            for t in threads:
                t.join(120)
        self.assertEqual(failures, [])
        self.assertGreater(answered[0], 50)
        self.assertTrue(wait_for(lambda: self.attached(agent), 60), "the client is back")
        self.assertEqual(guids(self.live(), "guid in (%s)" % ",".join(
            "x'%s'" % g for g in chosen)), set(), "deleted from the client")
        self.assertEqual(guids(self.cache(), "guid in (%s)" % ",".join(
            "x'%s'" % g for g in chosen)), set(), "deleted from the cache")
        self.assert_agrees(agent, ["trafficword", received[-1][0], received[7][0]])
        log = self.home.log_lines()
        self.assertEqual([l for l in log if "database is locked" in l or "Search index not used" in l],
                         [])

    def test_messages_stored_while_the_agent_did_not_hear_them_are_found(self):
        agent = self.start_agent()
        self.prepare(agent)
        # While the agent is not running.
        self.assertEqual(agent.get("/bye")[0], 200)
        self.assertIsNotNone(agent.wait_exit(30))
        while_away = [self.receive("while the agent was away awayword%d" % i) for i in range(6)]
        agent = self.start_agent()
        self.assertTrue(wait_for(lambda: any(l.startswith("Cache caught up with Skype: 6 ")
                                             for l in self.home.log_lines()), 30))
        # While the agent had the client closed for a delete.
        status, _, _ = agent.post_json("/skype/message/delete.json",
                                       {"skypeId": "alice", "guidList": [while_away[0]]})
        self.assertEqual(status, 200)
        closed = [self.receive("while the client was closed closedword%d" % i) for i in range(4)]
        self.assertTrue(wait_for(lambda: self.attached(agent), 60), "the client is back")
        self.assert_agrees(agent, ["awayword", "closedword"])
        caught = [l for l in self.home.log_lines() if l.startswith("Cache caught up with Skype: ")]
        self.assertTrue(all(re.match(r"Cache caught up with Skype: \d+ messages added in \d+ ms$", l)
                            for l in caught), caught)


if __name__ == "__main__":
    unittest.main()

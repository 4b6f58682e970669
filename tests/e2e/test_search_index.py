"""The search index in the running agent, with the client stand-in: its answers are the LIKE
path's byte for byte, it is kept through restarts without a build, built again after a
preparation, and a close does not wait for a build."""
import json
import os
import signal
import sqlite3
import unittest

from agenthelpers import Agent, Home, wait_for

APP = "Plovik Chat Search"
SEARCH = "/skype/message/search.json"
BY_INDEX = "Search answered by the index"
BY_LIKE = "Search answered by LIKE"

# Words in many, some and no messages of the generated history, fragments, wildcards, people,
# date bounds and paging.
REQUESTS = [
    {"text": "the", "size": 20},
    {"text": "the", "size": 20, "skip": 500},
    {"text": "meeting", "size": 0},
    {"text": "xylophone", "size": 20},
    {"text": "eet", "size": 20},
    {"text": "to%morrow", "size": 20},
    {"text": "meet_ng", "size": 20},
    {"text": "e t", "size": 20},
    {"text": "50%", "size": 20},
    {"text": "the", "people": "a", "size": 20},
    {"text": "the", "people": "a,", "size": 10, "skip": 5},
    {"text": "lunch", "afterDate": 1300000000, "beforeDate": 1500000000, "size": 20},
    {"text": "the", "afterDate": 1400000000, "size": 20},
]


def indexable(text):
    """True when the text has 3 characters in a row without "%" or "_" among them."""
    return max(len(run) for run in text.replace("_", "%").split("%")) >= 3


class SearchIndex(unittest.TestCase):
    MESSAGES = 20000

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.sim("signin", "alice", "Alice Liddell")
        self.home.sim("populate", "alice", "--messages", str(self.MESSAGES), "--chats", "40",
                      "--contacts", "30", "--seed", "5")
        self.home.sim("allow", APP)
        self.home.start_sim()

    def start(self, index=True):
        """An attached agent; without index, with the benchmark switch that turns it off."""
        saved = os.environ.get("PLOVIK_SEARCH_INDEX")
        if not index:
            os.environ["PLOVIK_SEARCH_INDEX"] = "off"
        try:
            agent = Agent(self.home)
        finally:
            if saved is None:
                os.environ.pop("PLOVIK_SEARCH_INDEX", None)
            else:
                os.environ["PLOVIK_SEARCH_INDEX"] = saved
        self.addCleanup(agent.stop)
        self.assertTrue(wait_for(lambda: self.attached(agent), 20))
        return agent

    def attached(self, agent):
        return json.loads(agent.get("/skype/status")[2])["attachStatus"] == "Success"

    def close(self, agent):
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(30), 0)

    def prepare(self, agent):
        prepared = self.home.log_lines().count("Prepared")
        self.assertEqual(agent.get("/prepare")[0], 200)
        self.assertTrue(wait_for(lambda: self.home.log_lines().count("Prepared") > prepared, 60))
        self.assertTrue(wait_for(lambda: self.attached(agent), 30))

    def lines_from(self, first):
        return self.home.log_lines()[first:]

    def built_count(self):
        return sum(1 for l in self.home.log_lines() if "/alice/main.db built: " in l)

    def search(self, agent, request):
        """The answer's bytes and the line that says which path answered."""
        status, _, body = agent.post_json(SEARCH, dict(request, skypeId="alice"))
        self.assertEqual(status, 200, body)
        paths = [l for l in self.home.log_lines() if l.startswith("Search answered by ")]
        return body, paths[-1]

    def cache(self):
        return os.path.join(self.home.agent_folder, "cache", "alice", "main.db")

    def test_answers_are_the_like_answers_and_the_index_is_kept_through_restarts(self):
        agent = self.start(index=False)
        self.prepare(agent)
        like = []
        for request in REQUESTS:
            body, path = self.search(agent, request)
            self.assertEqual(path, BY_LIKE)
            like.append(body)
        self.assertGreater(json.loads(like[0])["count"], self.MESSAGES // 10)
        self.close(agent)
        self.assertFalse(os.path.exists(self.cache() + ".search"))

        # The next run finds the account at start and builds its index.
        agent = self.start()
        self.assertTrue(wait_for(lambda: self.built_count() == 1, 60))
        for request, expected in zip(REQUESTS, like):
            body, path = self.search(agent, request)
            self.assertEqual(body, expected, request)
            self.assertEqual(path, BY_INDEX if indexable(request["text"]) else BY_LIKE, request)
        saved = os.stat(self.cache() + ".search").st_mtime_ns
        self.close(agent)

        # Nothing changed: the run after loads the saved index and builds nothing (each run
        # starts its log afresh).
        agent = self.start()
        self.assertTrue(wait_for(
            lambda: any(l.endswith("/alice/main.db loaded") for l in self.home.log_lines()), 30))
        for request, expected in zip(REQUESTS, like):
            body, path = self.search(agent, request)
            self.assertEqual(body, expected, request)
            self.assertEqual(path, BY_INDEX if indexable(request["text"]) else BY_LIKE, request)
        self.close(agent)
        self.assertEqual(self.built_count(), 0)
        self.assertEqual(os.stat(self.cache() + ".search").st_mtime_ns, saved)

    def test_a_second_preparation_builds_the_index_again_for_the_new_copy(self):
        agent = self.start()
        self.prepare(agent)
        self.assertTrue(wait_for(lambda: self.built_count() == 1, 60))
        body, _ = self.search(agent, {"text": "quincejam"})
        self.assertEqual(json.loads(body)["count"], 0)
        chat = sqlite3.connect(self.home.path("Skype", "alice", "main.db")).execute(
            "select name from Chats limit 1").fetchone()[0]
        self.home.sim("receive", chat, "bob", "quincejam on the shelf")
        self.assertTrue(wait_for(lambda: json.loads(
            self.search(agent, {"text": "quincejam"})[0])["count"] == 1, 10))
        self.assertEqual(self.search(agent, {"text": "quincejam"})[1], BY_INDEX)

        first = len(self.home.log_lines())
        self.prepare(agent)
        # The message is in the new copy as well.
        self.assertTrue(wait_for(lambda: self.built_count() == 2, 60))
        self.assertTrue(any(l.endswith("/alice/main.db is built again for the new copy")
                            for l in self.lines_from(first)))
        body, path = self.search(agent, {"text": "quincejam"})
        self.assertEqual(path, BY_INDEX)
        self.assertEqual(json.loads(body)["count"], 1)
        self.close(agent)


class ClosingDuringABuild(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.sim("signin", "alice", "Alice Liddell")
        self.home.sim("populate", "alice", "--messages", "300000", "--chats", "200",
                      "--contacts", "50", "--seed", "6")
        self.home.sim("allow", APP)
        self.home.start_sim()

    def test_a_termination_signal_stops_the_build_and_the_next_start_builds_it(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        self.assertEqual(agent.get("/prepare")[0], 200)
        building = lambda: any(l.endswith("/alice/main.db is being built")
                               for l in self.home.log_lines())
        self.assertTrue(wait_for(building, 120, step=0.01))
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait_exit(30), 0)
        lines = self.home.log_lines()
        self.assertFalse(any("/alice/main.db built: " in l for l in lines), "the build stopped")
        self.assertFalse(os.path.exists(os.path.join(
            self.home.agent_folder, "cache", "alice", "main.db.search")))

        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        self.assertTrue(wait_for(lambda: any("/alice/main.db built: " in l
                                             for l in self.home.log_lines()), 120))
        status, _, body = agent.post_json(SEARCH, {"skypeId": "alice", "text": "the", "size": 5})
        self.assertEqual(status, 200, body)
        self.assertEqual(len(json.loads(body)["items"]), 5)
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(30), 0)


if __name__ == "__main__":
    unittest.main()

"""Writes and deletes end to end: messages of the client reach the cache, deletes reach both
databases, the second preparation fills every message's participants."""
import json
import os
import signal
import sqlite3
import threading
import time
import unittest

from agenthelpers import Agent, Home, wait_for

APP = "Plovik Chat Search"


class WithClient(unittest.TestCase):
    """alice's history in a running skype-sim, the agent attached (timings: its PLOVIK_TIMINGS);
    no copy for search yet."""
    timings = None

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.sim("signin", "alice", "Alice Liddell")
        self.home.sim("populate", "alice", "--messages", "400", "--chats", "6", "--seed", "11")
        self.home.sim("allow", APP)
        self.home.start_sim()
        self.agent = Agent(self.home, timings=self.timings)
        self.addCleanup(self.agent.stop)
        self.assertTrue(wait_for(self.attached, 15))

    def attached(self):
        return json.loads(self.agent.get("/skype/status")[2])["attachStatus"] == "Success"

    def live(self):
        return self.home.path("Skype", "alice", "main.db")

    def rows(self, db, sql, args=()):
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
            return c.execute(sql, args).fetchall()

    def client_pid(self):
        try:
            with open(self.home.path("Skype", "skype-sim.pid")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None


class WithPreparedCache(WithClient):
    def setUp(self):
        super().setUp()
        self.assertEqual(self.agent.get("/prepare")[0], 200)
        self.assertTrue(wait_for(lambda: "Prepared" in self.home.log_lines(), 60))
        self.assertTrue(wait_for(self.attached, 30))

    def cache(self):
        return os.path.join(self.home.agent_folder, "cache", "alice", "main.db")

    def search(self, body):
        status, _, answer = self.agent.post_json("/skype/message/search.json", body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def test_messages_of_the_client_are_found_at_once(self):
        chat = self.rows(self.live(), "select name from Chats limit 1")[0][0]
        for command, text in (("receive", "marmalade from the shelf"),
                              ("send", "quince & <jelly>")):
            args = [command, chat, "bob", text] if command == "receive" else [command, chat, text]
            self.home.sim(*args)
            word = text.split()[0].replace("&", "&amp;")
            self.assertTrue(wait_for(lambda: self.search({"text": word})["count"] == 1, 5),
                            command)
        stored = self.rows(self.cache(),
                           "select body_xml, reason from Messages where body_xml like 'quince%'")
        self.assertEqual(stored[0][0], "quince &amp; &lt;jelly&gt;")
        self.assertIn("Alice Liddell", stored[0][1])
        lines = self.home.log_lines()
        self.assertEqual(sum(1 for l in lines if l.startswith("Sent message ")), 1)

    def test_a_guid_delete_closes_deletes_both_and_restarts_the_client(self):
        page = self.search({"text": "", "size": 3})
        guids = [item["url"][1:].upper() for item in page["items"][:2]]
        before = self.client_pid()
        blocker = {}

        def second():
            blocker["answer"] = self.agent.post_json(
                "/skype/message/delete.json", {"skypeId": "alice", "guidList": ["00"]})

        status, _, body = None, None, None
        first = threading.Thread(target=lambda: blocker.setdefault("first", self.agent.post_json(
            "/skype/message/delete.json", {"skypeId": "alice", "guidList": guids}, timeout=90)))
        first.start()
        self.assertTrue(wait_for(lambda: json.loads(self.agent.get("/info")[2])["deleting"], 10))
        second()
        first.join()
        status, _, body = blocker["first"]
        self.assertEqual(status, 200, body)
        self.assertEqual(blocker["answer"][0], 503)
        self.assertEqual(blocker["answer"][2], b"A delete is already running")
        for db in (self.live(), self.cache()):
            for g in guids:
                self.assertEqual(self.rows(db, "select count(*) from Messages where hex(guid) = ?",
                                           (g,))[0][0], 0, db)
        self.assertIn("Messages successfully deleted", self.home.log_lines())
        # Closed for the delete, started again about six seconds later.
        self.assertTrue(wait_for(lambda: self.client_pid() not in (None, before), 20))
        self.assertTrue(wait_for(self.attached, 20))

    def test_an_agent_killed_while_a_delete_has_the_client_closed_leaves_it_to_the_next(self):
        note = os.path.join(self.home.agent_folder, "client-closed.json")
        self.assertFalse(os.path.exists(note), "the copy's start of the client settled its note")
        guid = self.search({"text": "", "size": 1})["items"][0]["url"][1:].upper()

        def delete():
            try:
                self.agent.post_json("/skype/message/delete.json",
                                     {"skypeId": "alice", "guidList": [guid]}, timeout=90)
            except OSError:
                pass  # the agent is killed under it
        threading.Thread(target=delete, daemon=True).start()

        def client_down_for_the_delete():
            lines = self.home.log_lines()
            return "Deleting messages..." in lines and \
                "Skype down" in lines[lines.index("Deleting messages..."):]
        # The delete starts the client again seconds after it is down: the agent is frozen as
        # soon as the log says the client is down, and killed.
        self.assertTrue(wait_for(client_down_for_the_delete, 40))
        os.kill(self.agent.proc.pid, signal.SIGSTOP)
        self.assertIsNone(self.client_pid())
        self.assertTrue(os.path.exists(note))
        self.assertEqual(self.agent.end("SIGKILL"), -signal.SIGKILL)

        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        self.assertTrue(wait_for(lambda: self.client_pid() is not None, 20))
        self.assertTrue(wait_for(
            lambda: json.loads(agent.get("/skype/status")[2])["attachStatus"] == "Success", 20))
        self.assertIn("Skype was left closed by an unfinished delete of the agent; "
                      "starting it again", self.home.log_lines())
        self.assertFalse(os.path.exists(note))

    def test_a_range_delete_removes_exactly_the_messages_inside(self):
        stamps = [r[0] for r in self.rows(self.live(),
                                          "select timestamp from Messages order by timestamp")]
        after, before = stamps[100], stamps[200]
        inside = sum(1 for t in stamps if after < t < before)
        self.assertGreater(inside, 0)
        status, _, body = self.agent.post_json(
            "/skype/message/delete.json", {"skypeId": "alice", "afterDate": after,
                                           "beforeDate": before}, timeout=90)
        self.assertEqual(status, 200, body)
        # The live database as the client shows it.
        shown = [int(line.split("\t")[1]) for line in self.home.sim("messages", "alice").splitlines()]
        self.assertEqual(len(shown), len(stamps) - inside)
        self.assertFalse(any(after < t < before for t in shown))
        left = [r[0] for r in self.rows(self.cache(), "select timestamp from Messages")]
        self.assertEqual(sorted(left), sorted(shown))

    def test_a_delete_in_a_named_folder_leaves_the_client_alone(self):
        folder = os.path.join(self.home.root, "elsewhere")
        os.makedirs(os.path.join(folder, "alice"))
        with sqlite3.connect(self.live()) as src, \
                sqlite3.connect(os.path.join(folder, "alice", "main.db")) as dst:
            src.backup(dst)
        guid = self.rows(self.live(), "select hex(guid) from Messages limit 1")[0][0]
        pid = self.client_pid()
        status, _, body = self.agent.post_json(
            "/skype/message/delete", {"skypeId": "alice", "guidList": [guid],
                                      "manualLocation": True, "dbFolderPath": folder})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.rows(os.path.join(folder, "alice", "main.db"),
                                   "select count(*) from Messages where hex(guid) = ?",
                                   (guid,))[0][0], 0)
        self.assertEqual(self.rows(self.live(), "select count(*) from Messages where hex(guid) = ?",
                                   (guid,))[0][0], 1)
        self.assertEqual(self.client_pid(), pid)

    def test_second_preparation_fills_every_participant_text(self):
        self.agent.get("/skype/stop", timeout=60)
        status, _, body = self.agent.get("/prepare2")
        self.assertEqual((status, body), (500, b"Starting Skype"))
        self.assertTrue(wait_for(self.attached, 30))
        self.assertEqual(self.agent.get("/prepare2")[:3:2], (200, b"OK"))
        self.assertTrue(wait_for(lambda: "Ready" in self.home.log_lines(), 60))
        missing = self.rows(self.cache(), "select count(*) from Messages where type = 61 and "
                                          "body_xml <> '' and reason is null")[0][0]
        self.assertEqual(missing, 0)


if __name__ == "__main__":
    unittest.main()

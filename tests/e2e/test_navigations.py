"""A browser's navigation never makes the agent act: a link in a message clicked on the agent's
page (Sec-Fetch-Site: same-origin), the same address opened from a mail program (none) or loaded
in a frame changes nothing, while the page's fetch, the vendor page's JSONP script and programs
without browser headers act as before, and the routes that read answer navigations."""
import json
import os
import unittest
from urllib.parse import quote

from agenthelpers import Agent, Home, wait_for

APP = "Plovik Chat Search"
BOB_CHAT = "#alice/$bob;00112233aabbccdd"
KEPT = "keep me whatever is clicked"

NAVIGATIONS = (
    {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document", "Sec-Fetch-Site": "same-origin",
     "Sec-Fetch-User": "?1", "Upgrade-Insecure-Requests": "1"},
    {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document", "Sec-Fetch-Site": "none",
     "Sec-Fetch-User": "?1"},
    {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "iframe", "Sec-Fetch-Site": "same-origin"},
)


def data(obj):
    return quote(json.dumps(obj), safe="")


class Navigations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        home = cls.home = Home()
        try:
            home.sim("signin", "alice", "Alice Liddell")
            home.sim("contact", "bob", "Bob Brown")
            home.sim("chat", BOB_CHAT, "bob")
            home.sim("allow", APP)
            cls.url = home.sim("receive", BOB_CHAT, "bob", KEPT).strip()
            home.start_sim()
            # A goodbye that got through would end the agent at once, before any later step.
            cls.agent = Agent(home, timings="bye=10")
            # A copy in the cache: a delete would then act on both databases.
            if not wait_for(cls.attached, 15):
                raise RuntimeError("the client did not attach")
            cls.agent.get("/prepare")
            if not wait_for(lambda: "Prepared" in home.log_lines(), 60) or \
                    not wait_for(cls.attached, 30):
                raise RuntimeError("the cache was not copied")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "agent", None):
            cls.agent.stop()
        cls.home.cleanup()

    @classmethod
    def attached(cls):
        return json.loads(cls.agent.get("/skype/status")[2])["attachStatus"] == "Success"

    def info(self):
        status, _, body = self.agent.get("/info")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def actions(self):
        return self.home.sim("actions").splitlines()

    def client_pid(self):
        with open(self.home.path("Skype", "skype-sim.pid")) as f:
            return int(f.read())

    def test_navigations_to_routes_that_act_change_nothing(self):
        guid = self.url[1:].upper()
        stranger = {"nimboHost": "127.0.0.1", "nimboPort": 9, "nimboId": "stranger",
                    "accessToken": "theirs", "apiSecret": "theirs", "email": "x@evil.example"}
        paths = (
            "/skype/message/delete.jsonp?data=" + data({"skypeId": "alice", "guidList": [guid]}),
            "/skype/message/delete.jsonp?data=" + data({"skypeId": "alice", "afterDate": 1}),
            "/nimbo/credentials.jsonp?data=" + data(stranger),
            "/bye", "/bye.jsonp",
            "/skype/stop", "/skype/stop.jsonp",
            "/skype/chat/open/" + quote(BOB_CHAT, safe="/"),
            "/skype/chat/new/bob",
            "/skype/call/plovik.support",
            "/sync/stop",
            "/prepare", "/prepare2",
        )
        pid = self.client_pid()
        preparations = self.home.log_lines().count("Preparing...")
        actions = self.actions()
        for headers in NAVIGATIONS:
            for path in paths:
                with self.subTest(path=path, site=headers["Sec-Fetch-Site"],
                                  dest=headers["Sec-Fetch-Dest"]):
                    status, _, body = self.agent.get(path, headers=headers)
                    self.assertEqual((status, body), (403, b"Navigation not allowed"))

        # The page's own fetch still opens a chat; its work follows a goodbye's on the main
        # thread, so once the client shows it the agent has lived past any goodbye.
        fetch = {"Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty",
                 "Sec-Fetch-Site": "same-origin", "Origin": "http://127.0.0.1:%d" % self.agent.port}
        status, _, body = self.agent.get("/skype/chat/new/bob", headers=fetch)
        self.assertEqual((status, body), (200, b"OK"))
        opened = "[%s] OpenWindow %s" % (APP, BOB_CHAT)
        self.assertTrue(wait_for(lambda: opened in self.actions(), 15))
        self.assertEqual([a for a in self.actions() if a not in actions], [opened] * 2)

        self.assertIsNone(self.agent.proc.poll(), "the agent ended")
        self.assertIn(self.url, self.home.sim("messages", "alice"))
        info = self.info()
        self.assertIsNone(info["credentials"])
        self.assertTrue(info["syncing"])
        self.assertFalse(info["deleting"])
        self.assertEqual(self.client_pid(), pid)
        self.assertTrue(os.path.exists("/proc/%d" % pid), "the client was stopped")
        lines = self.home.log_lines()
        self.assertEqual(lines.count("Preparing..."), preparations)
        config = self.home.read("PlovikChatSearch", "config.json")
        self.assertNotIn("stranger", config)
        refusals = [l for l in lines if l.startswith("Navigation not allowed: ")]
        self.assertEqual(len(refusals), len(paths) * len(NAVIGATIONS))
        search = json.loads(self.agent.post_json("/skype/message/search.json",
                                                 {"text": "keep me"})[2])
        self.assertEqual([i["url"] for i in search["items"]], [self.url])

    def test_routes_that_read_answer_navigations_and_others_act_as_before(self):
        navigation = NAVIGATIONS[1]
        reads = (
            "/info", "/info.jsonp", "/log", "/skype/status", "/skype/attachstatus",
            "/skype/message/search.jsonp?data=" + data({"text": "keep me"}),
            "/skype/chats.jsonp?data=" + data({}),
            "/skype/message/export?data=" + data({"format": "txt", "text": "keep me"}),
        )
        for path in reads:
            with self.subTest(path=path):
                status, headers, body = self.agent.get(path, headers=navigation)
                self.assertEqual(status, 200, body)
        self.assertIn(KEPT.encode(), body)  # the export's download
        self.assertIn("attachment", headers["content-disposition"])

        # The vendor page's JSONP script stops the history import; a program starts it again.
        script = {"Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "script",
                  "Sec-Fetch-Site": "cross-site", "Referer": "https://www.plovik.example/app"}
        self.assertEqual(self.agent.get("/sync/stop", headers=script)[0], 200)
        self.assertFalse(self.info()["syncing"])
        self.assertEqual(self.agent.get("/sync/start")[0], 200)
        self.assertTrue(self.info()["syncing"])


if __name__ == "__main__":
    unittest.main()

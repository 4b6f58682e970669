"""A hit read in its conversation, the chats, and a CSV export read back with Python's csv
module, from the real agent over HTTP on a skype-sim history."""
import csv
import io
import json
import re
import sqlite3
import unittest
import urllib.parse

from agenthelpers import Home
from test_search import copy_to_cache, start_agent

QUOTE_CHAT = "#alice/$o'neil;0a0a"
BOB_CHAT = "#alice/$bob;b0b0"

# chat, author, stored body, what a person reads
MESSAGES = [
    (QUOTE_CHAT, "o'neil", "first, with a comma zz", "first, with a comma zz"),
    (BOB_CHAT, "bob", "elsewhere zz", "elsewhere zz"),
    (QUOTE_CHAT, "alice", "two\nlines &amp; &quot;quotes&quot; zz",
     "two\nlines & \"quotes\" zz"),
    (QUOTE_CHAT, "o'neil", "<b>na\u00efve</b> caf&#233; \u65e5\u672c zz",
     "na\u00efve caf\u00e9 \u65e5\u672c zz"),
    (QUOTE_CHAT, "alice", "&lt;script&gt;x()&lt;/script&gt; zz", "<script>x()</script> zz"),
]
BASE = 1600000000


class BrowseAndExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        try:
            cls.home.sim("signin", "alice", "Alice")
            cls.home.sim("contact", "bob", "Bob")
            cls.home.sim("contact", "o'neil", "Pat O'Neil")
            db = sqlite3.connect(cls.home.path("Skype", "alice", "main.db"))
            cls.urls = []
            for n, (chat, author, body, _) in enumerate(MESSAGES):
                url = cls.home.sim("receive", chat, author, "placeholder %d" % n).strip()
                db.execute("update Messages set body_xml = ?, timestamp = ? where guid = ?",
                           (body, BASE + 60 * n, bytes.fromhex(url[1:])))
                db.commit()
                cls.urls.append(url)
            db.close()
            copy_to_cache(cls.home)
            cls.agent = start_agent(cls.home)
        except Exception:
            cls.home.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()

    def post(self, path, request):
        status, headers, raw = self.agent.request("POST", path, body=json.dumps(request))
        return status, headers, raw

    def ok(self, path, request):
        status, headers, raw = self.post(path, dict(request, skypeId="alice"))
        self.assertEqual(status, 200, raw)
        self.assertEqual(headers.get("access-control-allow-origin"), "*")
        return json.loads(raw.decode("utf-8"))

    def test_context_is_the_hit_among_its_chats_messages(self):
        got = self.ok("/skype/message/context.json",
                      {"url": self.urls[2], "before": 20, "after": 1})
        # Bob's message between them is not in this conversation.
        self.assertEqual([i["url"] for i in got["items"]], [self.urls[0], self.urls[2],
                                                            self.urls[3]])
        self.assertEqual(got["chat"]["name"], QUOTE_CHAT)
        self.assertFalse(got["hasEarlier"])
        self.assertTrue(got["hasLater"])
        status, _, raw = self.post("/skype/message/context.json",
                                   {"skypeId": "alice", "url": "x00ff"})
        self.assertEqual((status, raw), (404, b"Message not found"))
        status, _, _ = self.post("/skype/message/context.json",
                                 {"skypeId": "alice", "url": self.urls[0], "before": -1})
        self.assertEqual(status, 400)

    def test_chats_and_a_chats_messages(self):
        got = self.ok("/skype/chats.json", {})
        self.assertEqual([c["name"] for c in got["items"]], [QUOTE_CHAT, BOB_CHAT])
        self.assertEqual(got["count"], 2)
        self.assertEqual(got["items"][0]["messages"], 4)
        self.assertEqual(got["items"][0]["lastTimeStamp"], (BASE + 240) * 1000)
        got = self.ok("/skype/chats.json", {"text": "O'NEIL"})
        self.assertEqual([c["name"] for c in got["items"]], [QUOTE_CHAT])
        got = self.ok("/skype/chat/messages.json", {"name": QUOTE_CHAT, "size": 2})
        self.assertEqual([i["url"] for i in got["items"]], [self.urls[4], self.urls[3]])
        self.assertTrue(got["hasEarlier"])
        older = self.ok("/skype/chat/messages.json",
                        {"name": QUOTE_CHAT, "size": 2,
                         "beforeTimeStamp": int(got["items"][-1]["datePublishedTimeStamp"])})
        self.assertEqual([i["url"] for i in older["items"]], [self.urls[2], self.urls[0]])
        self.assertFalse(older["hasEarlier"])

    def test_csv_export_reads_back_as_the_searchs_matches(self):
        matches = self.ok("/skype/message/search.json", {"text": "zz"})
        status, headers, raw = self.post("/skype/message/export",
                                         {"skypeId": "alice", "text": "zz", "format": "csv"})
        self.assertEqual(status, 200, raw)
        self.assertRegex(headers.get("content-disposition"),
                         r'^attachment; filename="plovik-export-\d{8}-\d{6}\.csv"$')
        rows = list(csv.reader(io.StringIO(raw.decode("utf-8"), newline="")))
        self.assertEqual(rows[0], ["time", "chat", "author", "authorName", "text", "url"])
        self.assertEqual([r[5] for r in rows[1:]], [i["url"] for i in matches["items"]])
        readable = {self.urls[n]: m[3] for n, m in enumerate(MESSAGES)}
        for r in rows[1:]:
            self.assertEqual(r[4], readable[r[5]])
            # Local time with its offset: the agent runs nine hours east of UTC.
            self.assertRegex(r[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+09:00$")
        # A download link's form gives the same file.
        data = urllib.parse.quote(json.dumps({"skypeId": "alice", "text": "zz",
                                              "format": "csv"}))
        status, _, again = self.agent.get("/skype/message/export?data=" + data)
        self.assertEqual((status, again), (200, raw))

    def test_html_export_escapes_and_runs_nothing(self):
        status, headers, raw = self.post("/skype/message/export",
                                         {"skypeId": "alice", "name": QUOTE_CHAT,
                                          "format": "html"})
        self.assertEqual(status, 200, raw)
        page = raw.decode("utf-8")
        self.assertNotIn("<script", page.lower())
        self.assertIn("&lt;script&gt;x()&lt;/script&gt; zz", page)
        self.assertIsNone(re.search(r"(src|href)=|url\(", page))


if __name__ == "__main__":
    unittest.main()

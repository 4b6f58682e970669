"""Message search over HTTP, as the browser page uses it, on a small history the tests make."""
import calendar
import json
import os
import shutil
import socket
import sqlite3
import time
import urllib.parse
import unittest

from agenthelpers import Agent, Home, wait_for

SEARCH = "/skype/message/search.json"
SEARCH_P = "/skype/message/search.jsonp"
APP_NAME = "Plovik Chat Search"

BOB_CHAT = "#alice/$bob;b0b0"
CAROL_CHAT = "#alice/$carol;c0c0"
GROUP_CHAT = "#carol/$;9999"
GHOST_CHAT = "#alice/$ghost;0"

# The agent runs nine hours east of UTC: date texts must still be read as UTC.
AGENT_TZ = "PLV-9"


def utc(text):
    """Unix seconds of "yyyy/mm/dd hh:nn:ss" read as UTC."""
    return calendar.timegm(time.strptime(text, "%Y/%m/%d %H:%M:%S"))


# key, how it is made, chat, author, body, type, time (UTC)
HISTORY = [
    ("m1", "receive", BOB_CHAT, "bob", "Café tomorrow?", 61, "2021/03/01 08:00:00"),
    ("m2", "send", BOB_CHAT, "alice", "Sure, see you at the café", 61, "2021/03/02 09:30:00"),
    ("x1", "insert", BOB_CHAT, "bob", "Café call ended", 50, "2021/03/02 10:00:00"),
    ("x2", "insert", BOB_CHAT, "bob", "", 61, "2021/03/03 07:00:00"),
    ("m3", "receive", CAROL_CHAT, "carol", "50% off at the shop", 61, "2021/03/03 12:00:00"),
    # Stored as the agent stores what it saves itself: apostrophes are not escaped.
    ("x4", "insert", CAROL_CHAT, "carol", "Don't say it's late", 61, "2021/03/03 18:00:00"),
    ("m4", "send", CAROL_CHAT, "alice", "5000 reasons to go", 61, "2021/03/04 10:00:00"),
    ("m5", "receive", GROUP_CHAT, "dave", "Ship it today", 61, "2021/03/04 10:00:01"),
    ("m6", "receive", GROUP_CHAT, "carol", "the café opens at 9", 61, "2021/03/05 00:00:00"),
    ("m7", "send", GROUP_CHAT, "alice", "naïve résumé — 日本語 😀", 61, "2021/03/06 18:45:00"),
    # A message whose conversation row is missing.
    ("x3", "insert", GHOST_CHAT, "ghost", "orphan note", 61, "2021/02/28 23:00:00"),
]
NEWEST_FIRST = ["m7", "m6", "m5", "m4", "x4", "m3", "m2", "m1", "x3"]
ALL_ROWS = len(NEWEST_FIRST)  # the count counts what a search can return: text messages only

BOB = {"name": "Bob Lé", "workPhone": "", "homePhone": "", "mobilePhone": "+15551234567",
       "emailAddress": "", "skypeHandle": "bob"}
CAROL = {"name": "Carol O'Hara", "workPhone": "+442071234567", "homePhone": "",
         "mobilePhone": "", "emailAddress": "", "skypeHandle": "carol"}
DAVE = {"name": "Dave Ng", "workPhone": "", "homePhone": "", "mobilePhone": "",
        "emailAddress": "", "skypeHandle": "dave"}
EMPTY_AUTHOR = {"name": "", "workPhone": "", "homePhone": "", "mobilePhone": "",
                "emailAddress": "", "skypeHandle": ""}


def make_history(home):
    """Signs alice in, adds her contacts and the HISTORY (the client not running) and returns
    {key: {"url", "time", ...}}. Messages made with the client get their time set afterwards."""
    home.sim("signin", "alice", "Alice Émile")
    home.sim("contact", "bob", BOB["name"], "--mobile", "+1 (555) 123-4567")
    home.sim("contact", "carol", CAROL["name"], "--office", "+44 20 7123 4567")
    home.sim("contact", "dave", DAVE["name"])
    db = sqlite3.connect(home.path("Skype", "alice", "main.db"))
    made = {}
    for n, (key, how, chat, author, body, mtype, when) in enumerate(HISTORY):
        t = utc(when)
        if how == "insert":
            guid = bytes([0xA0, n, 0x0F, 0xFF])
            convo = db.execute("select conv_dbid from Chats where name = ?", (chat,)).fetchone()
            db.execute("insert into Messages (convo_id, chatname, author, from_dispname, guid, "
                       "timestamp, type, body_xml) values (?, ?, ?, ?, ?, ?, ?, ?)",
                       (convo[0] if convo else 999, chat, author, author.capitalize(), guid, t,
                        mtype, body))
            db.commit()
            url = "x" + guid.hex()
        else:
            if how == "send":
                url = home.sim("send", chat, body).strip()
            else:
                url = home.sim("receive", chat, author, body).strip()
            db.execute("update Messages set timestamp = ? where guid = ?",
                       (t, bytes.fromhex(url[1:])))
            db.commit()
        made[key] = {"url": url, "time": t, "body": body}
    db.close()
    return made


def copy_to_cache(home, account="alice"):
    shutil.copytree(home.path("Skype", account),
                    home.path("PlovikChatSearch", "cache", account))


def start_agent(home):
    base_env = home.env
    home.env = lambda *a, **k: dict(base_env(*a, **k), TZ=AGENT_TZ)
    return Agent(home)


class SearchClient:
    """The two routes of the search; each gives (status, headers, body bytes)."""

    def __init__(self, agent):
        self.agent = agent

    def post(self, request):
        body = request if isinstance(request, str) else json.dumps(request)
        return self.agent.request("POST", SEARCH, body=body)

    def jsonp(self, request, callback="cb"):
        data = request if isinstance(request, str) else json.dumps(request)
        path = SEARCH_P + "?callback=" + callback + "&data=" + urllib.parse.quote(data)
        return self.agent.get(path)


def answer(raw):
    return json.loads(raw.decode("utf-8"))  # strict: the answer must be valid UTF-8


class SearchTheCache(unittest.TestCase):
    """The agent with no client running searches the cached copy of alice's history."""

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        try:
            cls.made = make_history(cls.home)
            copy_to_cache(cls.home)
            cls.agent = start_agent(cls.home)
        except Exception:
            cls.home.cleanup()
            raise
        cls.search = SearchClient(cls.agent)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()

    def urls(self, keys):
        return [self.made[k]["url"] for k in keys]

    def both_routes(self, request):
        """Asks both routes; checks they agree and returns the parsed answer."""
        status, headers, raw = self.search.post(request)
        self.assertEqual(status, 200, raw)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(headers.get("access-control-allow-origin"), "*")
        plain = answer(raw)
        status, _, wrapped = self.search.jsonp(request)
        self.assertEqual(status, 200, wrapped)
        self.assertTrue(wrapped.startswith(b"cb(") and wrapped.endswith(b");"), wrapped[:40])
        self.assertEqual(json.loads(wrapped[3:-2].decode("utf-8")), plain)
        return plain

    def test_filters_by_text_people_and_dates(self):
        m4, m5 = self.made["m4"]["time"], self.made["m5"]["time"]
        cases = [
            # request, expected items (newest first); the count is the number of those items
            ({"skypeId": "alice", "text": "café"}, ["m6", "m2", "m1"]),
            # "_" stands for any one character, also a two-byte one.
            ({"skypeId": "alice", "text": "Caf_ "}, ["m6", "m1"]),
            ({"skypeId": "alice", "text": "sh_p"}, ["m5", "m3"]),
            # "%" stays a wildcard: 50 followed by anything.
            ({"skypeId": "alice", "text": "50%"}, ["m4", "m3"]),
            ({"skypeId": "alice", "text": "it's"}, ["x4"]),
            ({"skypeId": "alice", "text": "résumé — 日本語 😀"}, ["m7"]),
            ({"skypeId": "alice", "text": "no such words"}, []),
            ({"skypeId": "alice", "people": "Lé"}, ["m2", "m1"]),
            # Blanks and commas split names; every name must occur.
            ({"skypeId": "alice", "people": "Carol Dave"}, ["m7", "m6", "m5"]),
            ({"skypeId": "alice", "people": " carol,NG"}, ["m7", "m6", "m5"]),
            ({"skypeId": "alice", "people": "Bob,Ng"}, []),
            # Quotation marks keep blanks and commas inside one name.
            ({"skypeId": "alice", "people": '"O\'Hara Dave"'}, ["m7", "m6", "m5"]),
            ({"skypeId": "alice", "people": '"Hara,Dave"'}, []),
            ({"skypeId": "alice", "people": "O'Hara"}, ["m7", "m6", "m5", "m4", "x4", "m3"]),
            # Date texts are read as UTC and the bounds are exclusive.
            ({"skypeId": "alice", "afterDateStr": "2021/03/04 10:00:00"}, ["m7", "m6", "m5"]),
            ({"skypeId": "alice", "afterDateStr": "2021/03/04 10:00:00",
              "beforeDateStr": "2021/03/05"}, ["m5"]),
            ({"skypeId": "alice", "beforeDateStr": "2021/03/01"}, ["x3"]),
            ({"skypeId": "alice", "afterDateStr": "2021/03/02 09:30:00",
              "beforeDateStr": "2021/03/03 12:00:00"}, []),
            ({"skypeId": "alice", "afterDate": m4 - 1, "beforeDate": m5}, ["m4"]),
            # A date text wins over the seconds of the same bound.
            ({"skypeId": "alice", "afterDateStr": "2021/03/05 23:59:59", "afterDate": 1},
             ["m7"]),
            ({"skypeId": "alice", "text": "café", "people": "Dave",
              "afterDateStr": "2021/03/01"}, ["m6"]),
        ]
        for request, keys in cases:
            with self.subTest(request=request):
                got = self.both_routes(request)
                self.assertEqual([i["url"] for i in got["items"]], self.urls(keys))
                self.assertEqual(got["count"], len(keys))

    def test_pages_of_the_whole_history(self):
        cases = [
            # skip, size, expected items
            (0, 0, NEWEST_FIRST),
            (0, 4, NEWEST_FIRST[:4]),
            (4, 4, NEWEST_FIRST[4:8]),
            (8, 4, NEWEST_FIRST[8:]),
            (20, 4, []),
            # No page size: everything after the skipped rows.
            (6, 0, NEWEST_FIRST[6:]),
        ]
        for skip, size, keys in cases:
            with self.subTest(skip=skip, size=size):
                got = self.both_routes({"skypeId": "alice", "skip": skip, "size": size})
                self.assertEqual([i["url"] for i in got["items"]], self.urls(keys))
                self.assertEqual(got["count"], ALL_ROWS)
        got = self.both_routes({"skypeId": "alice", "text": "café", "skip": 1, "size": 1})
        self.assertEqual([i["url"] for i in got["items"]], self.urls(["m2"]))
        self.assertEqual(got["count"], 3)

    def test_items_carry_the_stored_text_and_their_members(self):
        status, _, raw = self.search.post({"skypeId": "alice"})
        self.assertEqual(status, 200)
        text = raw.decode("utf-8")
        # Stored text comes back as it is: no escapes, no second encoding.
        for stored in ["Café tomorrow?", "Bob Lé", "naïve résumé — 日本語 😀", "Carol O'Hara"]:
            self.assertIn(stored, text)
        self.assertNotIn("\\u", text)
        self.assertNotIn("Ã", text)
        items = {i["url"]: i for i in json.loads(text)["items"]}
        m1 = self.made["m1"]
        # Without a signed-in client there is no handle: the author stays empty and there are
        # no participants to look up.
        self.assertEqual(items[m1["url"]], {
            "nimboId": "", "id": "", "url": m1["url"],
            "title": "Bob Lé", "text": "Bob Lé", "plainText": "Bob Lé",
            "content": "Café tomorrow?",
            "datePublishedTimeStamp": "%d000" % m1["time"],
            "owner": "", "author": EMPTY_AUTHOR, "tags": [""], "coAuthors": []})
        for key in NEWEST_FIRST:
            item = items[self.made[key]["url"]]
            self.assertEqual(item["url"], "x" + self.made[key]["url"][1:].lower())
            self.assertEqual(item["content"], self.made[key]["body"])
            self.assertEqual(item["datePublishedTimeStamp"], str(self.made[key]["time"]) + "000")
            self.assertNotIn("feeds", item)
            self.assertNotIn("source", item)
        self.assertEqual(items[self.made["m7"]["url"]]["title"], "Alice Émile")
        self.assertEqual(items[self.made["x3"]["url"]]["url"], "xa00a0fff")

    def test_refusals(self):
        cache = self.home.path("PlovikChatSearch", "cache")
        # Files a path built from a bad account name would reach: none of them may be searched.
        decoys = [os.path.join(cache, "main.db"),
                  self.home.path("PlovikChatSearch", "main.db"),
                  os.path.join(cache, "a\\b", "main.db")]
        for decoy in decoys:
            os.makedirs(os.path.dirname(decoy), exist_ok=True)
            shutil.copy(os.path.join(cache, "alice", "main.db"), decoy)
        bad_date = "2021-03-04"
        cases = [
            # body, status, reply
            ("{text: café", 500, "Could not parse JSON"),
            ("", 500, "Could not parse JSON"),
            ({"text": "café"}, 500, "skypeId parameter must be specified"),
            ({"skypeId": "", "text": "café"}, 500, "skypeId parameter must be specified"),
            ({"skypeId": "zed"}, 500,
             "Cannot open file " + cache + "//zed/main.db"),
            ({"skypeId": "alice", "afterDateStr": bad_date}, 500, None),
            ({"skypeId": "alice", "beforeDateStr": "2021/13/01"}, 500, None),
            ({"skypeId": "alice", "afterDateStr": "yesterday", "afterDate": 5}, 500, None),
        ] + [({"skypeId": bad}, 500, "Invalid skypeId")
             for bad in [".", "..", "a\\b", "alice/", "../Skype/alice", cache + "/alice"]]
        for request, status, reply in cases:
            for route in ("post", "jsonp"):
                with self.subTest(request=request, route=route):
                    got_status, _, raw = getattr(self.search, route)(request)
                    self.assertEqual(got_status, status, raw)
                    if reply is not None:
                        self.assertEqual(raw.decode("utf-8"), reply)
                    else:
                        date_text = request.get("afterDateStr") or request.get("beforeDateStr")
                        self.assertIn(date_text, raw.decode("utf-8"))
                        self.assertIn("HandlePost_SkypeMessageSearch(): " + raw.decode("utf-8"),
                                      self.home.log_lines())
        self.assertFalse(os.path.exists(os.path.join(cache, "zed")))
        self.assertIn("HandlePost_SkypeMessageSearch(): skypeId parameter must be specified",
                      self.home.log_lines())


class SearchWithTheClient(unittest.TestCase):
    """The client runs and lets the agent attach; the page prepares the cache, then searches
    without naming an account."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.made = make_history(self.home)
        self.home.sim("allow", APP_NAME)
        self.home.start_sim()
        self.agent = start_agent(self.home)
        self.addCleanup(self.agent.stop)

    def attached(self):
        return self.agent.get("/skype/attachstatus")[2] == b"Success"

    def test_prepared_cache_of_the_signed_in_account(self):
        self.assertTrue(wait_for(self.attached, 15))
        status, _, body = self.agent.get("/prepare")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertTrue(wait_for(lambda: "Prepared" in self.home.log_lines(), 30))
        self.assertTrue(os.path.exists(self.home.path("PlovikChatSearch", "cache", "alice",
                                                      "main.db")))
        # Copying closed the client; it is started again and the agent attaches again.
        def attached_again():
            lines = self.home.log_lines()
            return "Attached to Skype" in lines[lines.index("Prepared"):] and self.attached()
        self.assertTrue(wait_for(attached_again, 20))

        status, _, raw = self.agent.post_json(SEARCH, {})
        self.assertEqual(status, 200, raw)
        got = answer(raw)
        self.assertEqual(got["count"], ALL_ROWS)
        self.assertEqual([i["url"] for i in got["items"]],
                         [self.made[k]["url"] for k in NEWEST_FIRST])
        items = {k: got["items"][n] for n, k in enumerate(NEWEST_FIRST)}
        for item in got["items"]:
            self.assertEqual(item["tags"], ["alice"])
        # The user's own messages carry the user's full name; others the contact's details.
        self.assertEqual(items["m7"]["author"], dict(EMPTY_AUTHOR, name="Alice Émile"))
        self.assertEqual(items["m1"]["author"], BOB)
        self.assertEqual(items["m3"]["author"], CAROL)
        self.assertEqual(items["m5"]["author"], DAVE)
        # Co-authors are the chat's participants that are contacts.
        self.assertEqual(items["m1"]["coAuthors"], [BOB])
        self.assertEqual(items["m2"]["coAuthors"], [BOB])
        self.assertEqual(items["m6"]["coAuthors"], [CAROL, DAVE])
        # A chat without participants among the contacts gets one author named after the
        # conversation, which this message does not have.
        self.assertEqual(items["x3"]["coAuthors"], [EMPTY_AUTHOR])
        # A stranger is named as the message names him.
        self.assertEqual(items["x3"]["author"], dict(EMPTY_AUTHOR, name="Ghost"))
        self.assertIn("Alice Émile".encode("utf-8"), raw)

        # The same account named explicitly gives the same answer.
        status, _, raw2 = self.agent.post_json(SEARCH, {"skypeId": "alice"})
        self.assertEqual(json.loads(raw2), got)



class LongAnswers(unittest.TestCase):
    """Every match of a history of thousands of messages is an answer of megabytes, sent as it
    is written: its bytes are still one JSON text whose count matches its items."""

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        try:
            cls.home.sim("signin", "alice", "Alice Liddell")
            cls.home.sim("populate", "alice", "--messages", "3000", "--chats", "20", "--seed",
                         "5")
            copy_to_cache(cls.home)
            cls.agent = start_agent(cls.home)
        except Exception:
            cls.home.cleanup()
            raise
        cls.search = SearchClient(cls.agent)
        with sqlite3.connect(cls.home.path("PlovikChatSearch", "cache", "alice", "main.db")) as c:
            cls.rows = c.execute("select count(*) from Messages where type = 61 and body_xml "
                                 "is not null and body_xml <> ''").fetchone()[0]

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()

    def test_every_match_in_one_answer_on_both_routes(self):
        status, headers, raw = self.search.post({"skypeId": "alice"})
        self.assertEqual(status, 200, raw[:200])
        self.assertGreater(len(raw), 1 << 20)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(headers.get("access-control-allow-origin"), "*")
        got = answer(raw)
        self.assertEqual(got["count"], self.rows)
        self.assertEqual(len(got["items"]), self.rows)
        self.assertEqual(list(got), ["items", "count"])
        status, _, wrapped = self.search.jsonp({"skypeId": "alice"}, callback="show")
        self.assertEqual(status, 200)
        self.assertEqual(wrapped, b"show(" + raw + b");")
        # The pages of the same search are slices of it.
        for skip, size in ((0, 100), (2950, 100)):
            status, _, page = self.search.post({"skypeId": "alice", "skip": skip, "size": size})
            self.assertEqual(status, 200)
            self.assertEqual(answer(page)["items"], got["items"][skip:skip + size])

    def test_a_client_that_leaves_midway_leaves_the_agent_serving(self):
        body = json.dumps({"skypeId": "alice"}).encode()
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", self.agent.port)) as s:
                s.sendall(b"POST " + SEARCH.encode() + b" HTTP/1.1\r\nHost: localhost\r\n"
                          b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        status, _, raw = self.search.post({"skypeId": "alice"})
        self.assertEqual(status, 200)
        self.assertEqual(answer(raw)["count"], self.rows)
        self.assertEqual(self.agent.get("/info")[0], 200)


if __name__ == "__main__":
    unittest.main()

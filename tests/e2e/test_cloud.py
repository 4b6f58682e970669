"""The cloud backup end to end: the agent with skype-sim and nimbo-sim. Posted credentials sign
the agent in, received messages arrive signed with their feed and are marked in the cache, the
history goes up parcel by parcel, "/sync/stop" stops only the import, deletes reach the cloud,
refusals and failed sign-ins are reported, and a hung service does not hold the close."""
import json
import os
import sqlite3
import time
import unittest

from agenthelpers import Agent, Home, wait_for
from test_nimbo_sim import Sim, signature

APP = "Plovik Chat Search"
SECRET = "secret-of-alice"
TOKEN = "token-of-alice"
# The agent's cloud intervals, shortened: the first sign-in and the history import every 3 s
# (a minute in use), a new sign-in 5 s after a failed one (20 s), a balloon every half second.
IMPORT_S = 3.0
RETRY_S = 5.0
TIMINGS = "cloudConnect=%d,cloudRetry=%d,warning=500" % (IMPORT_S * 1000, RETRY_S * 1000)


def account(allowed):
    return {"nimboId": "N-1", "apiKey": "key-1", "apiSecret": SECRET, "agentId": "agent-1",
            "accessToken": TOKEN, "feather": "feather-1", "email": "alice@example.org",
            "firstName": "Alice", "lastName": "Liddell", "allowedSkypeAccounts": allowed}


class CloudCase(unittest.TestCase):
    allowed = ["alice"]
    messages = 300

    def setUp(self):
        self.nimbo = Sim(accounts=[account(self.allowed)])
        self.addCleanup(self.nimbo.stop)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.sim("signin", "alice", "Alice Liddell")
        self.home.sim("populate", "alice", "--messages", str(self.messages), "--chats", "6",
                      "--seed", "5")
        self.home.sim("allow", APP)
        self.home.start_sim()
        self.start_agent()
        self.assertEqual(self.agent.get("/prepare")[0], 200)
        self.assertTrue(wait_for(lambda: "Prepared" in self.home.log_lines(), 60))
        self.assertTrue(wait_for(self.attached, 30))
        self.chat = self.home.sim("chats").splitlines()[0].split("\t")[0]

    def start_agent(self):
        self.agent = Agent(self.home, timings=TIMINGS)
        self.addCleanup(self.agent.stop)
        self.assertTrue(wait_for(self.attached, 15))

    def attached(self):
        return json.loads(self.agent.get("/skype/status")[2])["attachStatus"] == "Success"

    def credentials(self, token=TOKEN):
        return {"nimboHost": "127.0.0.1", "nimboPort": self.nimbo.port, "agentId": "agent-1",
                "accessToken": token, "apiKey": "key-1", "apiSecret": SECRET, "nimboId": "N-1"}

    def info(self):
        return json.loads(self.agent.get("/info")[2])

    def sign_in(self):
        status, _, body = self.agent.post_json("/nimbo/credentials.json", self.credentials())
        self.assertEqual(status, 200, body)
        self.assertTrue(self.info()["nimboConnection"])
        return json.loads(body)

    def cache(self):
        return os.path.join(self.home.agent_folder, "cache", "alice", "main.db")

    def rows(self, sql, args=()):
        with sqlite3.connect("file:%s?mode=ro" % self.cache(), uri=True, timeout=10) as c:
            return c.execute(sql, args).fetchall()

    def mark_of(self, guid):
        rows = self.rows("select oldoptions from Messages where quote(guid) = ?",
                         ("X'%s'" % guid[1:].upper(),))
        return rows[0][0] if rows else "missing"

    def receive(self, text):
        return self.home.sim("receive", self.chat, "bob", text).strip()

    def item_urls(self):
        return [item["url"] for item in self.nimbo.sim_get("items")]

    def requests(self, prefix):
        return [r for r in self.nimbo.sim_get("requests") if r["path"].startswith(prefix)]

    def log_has(self, line):
        return line in self.home.log_lines()


class Backup(CloudCase):
    def test_signin_live_messages_and_the_history_parcel_by_parcel(self):
        answer = self.sign_in()
        self.assertEqual(answer["feather"], "feather-1")
        self.assertEqual(answer["apiSecret"], "********")
        self.assertEqual(answer["accessToken"], "********")
        info = self.info()
        self.assertTrue(info["nimboConnection"])
        self.assertEqual(info["credentials"]["apiSecret"], "********")
        signed_in = time.time()

        # A received message arrives as a content item of its chat's feed, correctly signed,
        # and its cached copy is marked.
        guid = self.receive("to the cloud, please")
        self.assertTrue(wait_for(lambda: guid in self.item_urls(), 10))
        item = [i for i in self.nimbo.sim_get("items") if i["url"] == guid][0]
        feed = [f for f in self.nimbo.sim_get("feeds") if f["uri"] == self.chat][0]
        self.assertEqual(item["feeds"], [feed["id"]])
        self.assertEqual(item["source"], feed["id"])
        self.assertEqual(item["content"], "to the cloud, please")
        self.assertEqual(item["tags"], ["alice"])
        post = self.requests("/api/content/post/")[-1]
        headers = dict(post["headers"])
        self.assertEqual(headers["apiKey"], "key-1")
        self.assertEqual(headers["nimboId"], "N-1")
        self.assertEqual(headers["authVersion"], "1.1")
        self.assertEqual(headers["signature"], signature(
            SECRET, "POST", "http://" + headers["Host"] + post["path"], "N-1",
            headers["timeStamp"]))
        self.assertEqual(headers["skypeHandle"], "alice")
        self.assertTrue(wait_for(lambda: self.mark_of(guid) == 1, 10))

        # The history: the newest unmarked messages, 100 then 95, each parcel marking exactly
        # its rows; the first an import interval after the sign-in.
        expected_marked = {guid}
        for size in (100, 95):
            before = len(self.requests("/api/content/import/"))
            self.assertTrue(wait_for(
                lambda: len(self.requests("/api/content/import/")) > before, IMPORT_S + 20))
            parcel = json.loads(self.requests("/api/content/import/")[-1]["body"])["items"]
            self.assertEqual(len(parcel), size)
            urls = {i["url"] for i in parcel}
            self.assertTrue(wait_for(lambda: self.marked_urls() == expected_marked | urls, 10))
            # They are the newest: no unmarked message is newer than a marked one.
            (oldest_marked, newest_unmarked), = self.rows(
                "select (select min(timestamp) from Messages where oldoptions = 1), "
                "(select max(timestamp) from Messages where oldoptions is null and type = 61 "
                "and body_xml <> '')")
            self.assertGreaterEqual(oldest_marked, newest_unmarked)
            expected_marked |= urls
        self.assertGreater(time.time() - signed_in, IMPORT_S * 0.9)

        # Stopping the sync stops the import, not the transmission of new messages.
        status, _, body = self.agent.get("/sync/stop")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertFalse(self.info()["syncing"])
        later = self.receive("still going up")
        self.assertTrue(wait_for(lambda: later in self.item_urls(), 10))
        imports = len(self.requests("/api/content/import/"))
        time.sleep(IMPORT_S * 3)  # three import intervals without a parcel
        self.assertEqual(len(self.requests("/api/content/import/")), imports)

    def marked_urls(self):
        return {"x" + g for (g,) in self.rows(
            "select lower(hex(guid)) from Messages where oldoptions = 1")}

    def test_credentials_outlive_a_restart_and_secrets_stay_out_of_the_log(self):
        self.sign_in()
        self.assertEqual(self.agent.get("/bye")[0], 200)
        self.assertEqual(self.agent.wait_exit(15), 0)
        with open(os.path.join(self.home.agent_folder, "config.json")) as f:
            saved = json.load(f)["credentials"]
        self.assertEqual(saved["feather"], "feather-1")
        self.assertEqual(saved["apiSecret"], SECRET)
        self.assertEqual(os.stat(os.path.join(self.home.agent_folder, "config.json")).st_mode
                         & 0o077, 0)
        # The new run signs in by itself from the file.
        self.start_agent()
        self.assertTrue(wait_for(lambda: self.info().get("nimboConnection") is True, 15))
        # The connection is reported as soon as the sign-in ends; its log line follows.
        self.assertTrue(wait_for(lambda: self.log_has("Connected to Nimbo as alice@example.org"),
                                 15))
        log = "\n".join(self.home.log_lines())
        self.assertNotIn(SECRET, log)
        self.assertNotIn(TOKEN, log)
        self.assertNotIn(SECRET, self.agent.get("/log")[2].decode())


class Deletes(CloudCase):
    messages = 40

    def test_guid_and_range_deletes_also_delete_the_cloud_copies(self):
        self.sign_in()
        guids = [self.receive("message %d" % i) for i in range(4)]
        self.assertTrue(wait_for(lambda: set(guids) <= set(self.item_urls()), 15))

        status, _, body = self.agent.post_json(
            "/skype/message/delete.json", {"skypeId": "alice", "guidList": [guids[0][1:].upper()]})
        self.assertEqual(status, 200, body)
        self.assertNotIn(guids[0], self.item_urls())
        self.assertTrue(self.log_has("Deleted messages."))

        # A range: the cloud copies of exactly the messages it removed.
        stamps = dict((("x" + g), t) for g, t in self.rows(
            "select lower(hex(guid)), timestamp from Messages where quote(guid) in (%s)" %
            ",".join("'X''%s'''" % g[1:].upper() for g in guids[1:])))
        self.assertEqual(len(stamps), 3)
        # skype-sim stamps messages by the second: the range takes the ones of their seconds.
        after = min(stamps.values()) - 1
        before = max(stamps.values()) + 1
        inside = {g for g, t in stamps.items() if after < t < before}
        status, _, body = self.agent.post_json(
            "/skype/message/delete.json",
            {"skypeId": "alice", "afterDate": after, "beforeDate": before})
        self.assertEqual(status, 200, body)
        left = set(self.item_urls())
        self.assertFalse(inside & left)
        deleted = set()
        for r in self.requests("/api/content/delete/"):
            deleted |= set(json.loads(r["body"])["urlList"])
        self.assertEqual(deleted & set(guids), set(guids))


class Refusals(CloudCase):
    allowed = ["bob"]
    messages = 20

    def test_an_item_of_an_account_the_service_does_not_allow_queues_the_account_warning(self):
        self.sign_in()
        guid = self.receive("not for this account")
        self.assertTrue(wait_for(lambda: self.log_has("Transmission failed"), 10))
        self.assertNotIn(guid, self.item_urls())
        self.assertTrue(wait_for(lambda: self.log_has(
            "Balloon: Skype account not approved: Your current Skype account hasn't been "
            "configured to use Nimbo. Click here to set it up."), 25))
        self.assertIsNone(self.mark_of(guid))

    def test_a_failed_signin_retries_after_the_retry_interval_and_counts(self):
        status, _, body = self.agent.post_json("/nimbo/credentials.json",
                                               self.credentials("not the token"))
        self.assertEqual(status, 200, body)
        info = self.info()
        self.assertFalse(info["nimboConnection"])
        self.assertEqual(info["nimboConnectFailCount"], 1)
        self.assertTrue(self.log_has("Failed to connect, trying again in 20 seconds"))
        started = time.time()
        self.assertTrue(wait_for(lambda: self.info()["nimboConnectFailCount"] == 2, RETRY_S + 20))
        self.assertGreater(time.time() - started, RETRY_S * 0.75)
        # Read at once: the next attempt is a retry interval away.
        self.assertEqual(len(self.requests("/api/agent/token/signin")), 2)
        self.assertTrue(wait_for(lambda: self.log_has(
            "Balloon: Sign in failed: Could not sign in to Plovik NimboSync. Click here to open "
            "the configuration page"), 25))


class Closing(CloudCase):
    messages = 20

    def test_a_hung_service_does_not_hold_the_close(self):
        self.sign_in()
        self.nimbo.fault(path="/api/feed", delayMs=60000, times=-1)
        self.receive("stuck on its way")
        self.assertTrue(wait_for(lambda: self.requests("/api/feed/"), 10))
        started = time.time()
        self.assertEqual(self.agent.get("/bye")[0], 200)
        self.assertEqual(self.agent.wait_exit(10), 0)
        # One second of the goodbye timer, then the close itself.
        self.assertLess(time.time() - started, 4)


if __name__ == "__main__":
    unittest.main()

"""The cloud stand-in nimbo-sim: signatures, every route of its API, its faults and its record."""
import hashlib
import hmac
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from agenthelpers import BIN

NIMBO_SIM = os.path.join(BIN, "nimbo-sim")

ALICE = {"nimboId": "N-1", "apiKey": "key-1", "apiSecret": "secret-1", "agentId": "agent-1",
         "accessToken": "token-1", "feather": "feather-1", "email": "alice@example.org",
         "firstName": "Alice", "lastName": "Liddell", "allowedSkypeAccounts": ["alice", "Bob"]}
CAROL = {"nimboId": "N-2", "apiKey": "key-2", "apiSecret": "s\u00e9cret 2", "agentId": "agent-2",
         "accessToken": "token-2", "feather": "feather-2", "email": "carol@example.org",
         "firstName": "Carol", "lastName": "Ames", "allowedSkypeAccounts": []}


def signature(secret, method, url, nimbo_id, time_stamp, body="", version="1.1"):
    text = method.upper() + url + nimbo_id + (body if version != "1.1" else "") + str(time_stamp)
    return hmac.new(secret.encode("utf-8"), text.encode("utf-8"), hashlib.sha1).hexdigest()


class Sim:
    """One nimbo-sim on a free port with its own accounts file."""

    def __init__(self, accounts=(ALICE, CAROL), extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="nimbo-sim-")
        self.accounts_file = os.path.join(self.dir, "accounts.json")
        with open(self.accounts_file, "w", encoding="utf-8") as f:
            json.dump(list(accounts), f)
        self.proc = subprocess.Popen(
            [NIMBO_SIM, "--port", "0", "--accounts", self.accounts_file, *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("listening on "):
            self.stop()
            raise RuntimeError("nimbo-sim did not start: %r" % first)
        self.port = int(first.split()[2])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def raw(self, method, target, body=None, headers=(), host=None, timeout=20):
        """Sends header lines in the order given; returns (status, body text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, target, skip_host=host is not None,
                            skip_accept_encoding=True)
            if host is not None:
                conn.putheader("Host", host)
            for name, value in headers:
                conn.putheader(name, value)
            data = body.encode("utf-8") if isinstance(body, str) else body
            if data is not None:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders()
            if data is not None:
                conn.send(data)
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8")
        finally:
            conn.close()

    def signed(self, method, target, body=None, account=ALICE, time_stamp=1700000000,
               extra=(), host=None):
        host_header = host or "127.0.0.1:%d" % self.port
        sig = signature(account["apiSecret"], method, "http://" + host_header + target,
                        account["nimboId"], time_stamp)
        headers = [("apiKey", account["apiKey"]), ("nimboId", account["nimboId"]),
                   ("timeStamp", str(time_stamp)), ("signature", sig),
                   ("authVersion", "1.1"), *extra]
        return self.raw(method, target, body, headers, host=host)

    def sim_get(self, what):
        status, text = self.raw("GET", "/sim/" + what)
        assert status == 200, (what, status, text)
        return json.loads(text)

    def fault(self, **fault):
        return self.raw("POST", "/sim/fault", json.dumps(fault))


def agent_path(route, account=ALICE):
    return "/api/%s/%s/%s" % (route, account["agentId"], account["feather"])


class WithSim(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.stop)


class Signatures(WithSim):
    def test_independent_hmac_matches_openssl(self):
        if not shutil.which("openssl"):
            self.skipTest("the openssl command is not installed")
        text = "POSThttp://h:81/api/testN5"
        out = subprocess.run(["openssl", "dgst", "-sha1", "-hmac", "secret-1"],
                             input=text.encode(), capture_output=True, check=True).stdout
        self.assertEqual(out.decode().split()[-1],
                         signature("secret-1", "post", "http://h:81/api/test", "N", 5))

    def test_signed_requests_are_accepted(self):
        # method, Host header, target, account, time stamp
        table = [
            ("POST", None, "/api/test", ALICE, 5),
            ("POST", "h:81", "/api/test", ALICE, 5),
            ("POST", "cloud.example", "/api/test?x=1&y=two", ALICE, 0),
            ("POST", "127.0.0.1:8080", "/api/test", CAROL, -3600),
            ("GET", None, agent_path("agent"), ALICE, 1700000000),
            ("GET", None, agent_path("agent", CAROL), CAROL, 4102444800),
        ]
        for method, host, target, account, stamp in table:
            with self.subTest(method=method, host=host, target=target, account=account["nimboId"]):
                body = "echo me" if method == "POST" else None
                status, text = self.sim.signed(method, target, body, account, stamp, host=host)
                self.assertEqual(status, 200, text)
                if method == "POST":
                    self.assertEqual(text, "echo me")

    def test_bad_signatures_are_refused(self):
        url = "http://127.0.0.1:%d/api/test" % self.sim.port
        good = dict(key=ALICE["apiKey"], id=ALICE["nimboId"], stamp="77", version="1.1",
                    sig=signature(ALICE["apiSecret"], "POST", url, ALICE["nimboId"], 77))
        table = {
            "wrong secret": dict(sig=signature("other", "POST", url, ALICE["nimboId"], 77)),
            "time stamp changed": dict(stamp="78"),
            "signed as GET": dict(sig=signature(ALICE["apiSecret"], "GET", url, ALICE["nimboId"],
                                                77)),
            "other host signed": dict(sig=signature(ALICE["apiSecret"], "POST",
                                                    "http://localhost:%d/api/test" % self.sim.port,
                                                    ALICE["nimboId"], 77)),
            "unknown key": dict(key="nobody"),
            "key of one account, id of another": dict(id=CAROL["nimboId"]),
            "secret of the other account": dict(
                key=CAROL["apiKey"], id=CAROL["nimboId"],
                sig=signature(ALICE["apiSecret"], "POST", url, CAROL["nimboId"], 77)),
            "body signed under 1.1": dict(sig=signature(ALICE["apiSecret"], "POST", url,
                                                        ALICE["nimboId"], 77, "payload", "1.0")),
            "upper-case hex": dict(sig=signature(ALICE["apiSecret"], "POST", url,
                                                 ALICE["nimboId"], 77).upper()),
        }
        for missing in ("apiKey", "nimboId", "timeStamp", "signature", "authVersion"):
            table["without " + missing] = dict(drop=missing)
        for name, change in table.items():
            with self.subTest(name):
                v = dict(good, **change)
                headers = [("apiKey", v["key"]), ("nimboId", v["id"]), ("timeStamp", v["stamp"]),
                           ("signature", v["sig"]), ("authVersion", v["version"])]
                headers = [h for h in headers if h[0] != v.get("drop")]
                self.assertEqual(self.sim.raw("POST", "/api/test", "payload", headers),
                                 (401, "Bad signature"))
        # The good one passes, so the table above fails only for its own change.
        headers = [("apiKey", good["key"]), ("nimboId", good["id"]), ("timeStamp", "77"),
                   ("signature", good["sig"]), ("authVersion", "1.1")]
        self.assertEqual(self.sim.raw("POST", "/api/test", "payload", headers), (200, "payload"))

    def test_other_versions_sign_the_body(self):
        url = "http://127.0.0.1:%d/api/test" % self.sim.port

        def send(body, signed_body):
            sig = signature(ALICE["apiSecret"], "POST", url, ALICE["nimboId"], 9, signed_body,
                            "1.0")
            return self.sim.raw("POST", "/api/test", body, [
                ("apiKey", ALICE["apiKey"]), ("nimboId", ALICE["nimboId"]), ("timeStamp", "9"),
                ("signature", sig), ("authVersion", "1.0")])[0]

        self.assertEqual(send("the body", "the body"), 200)
        self.assertEqual(send("the body!", "the body"), 401)


class Routes(WithSim):
    def profile(self, account=ALICE):
        status, text = self.sim.signed("GET", agent_path("agent", account), account=account)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def test_sign_in(self):
        body = json.dumps({"agentId": "agent-1", "token": "token-1"})
        status, text = self.sim.signed("POST", "/api/agent/token/signin", body)
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text), {
            "id": "agent-1", "email": "alice@example.org", "feather": "feather-1",
            "firstName": "Alice", "lastName": "Liddell", "ownedFeeds": [],
            "customJSON": {"allowedSkypeAccounts": ["alice", "Bob"]}})
        # The exact text the agent writes is JSON like any other.
        agent_body = '{ "agentId": "agent-1", "token" : "token-1"}'
        self.assertEqual(self.sim.signed("POST", "/api/agent/token/signin", agent_body)[0], 200)

        refused = [{"agentId": "agent-1", "token": "token-2"},
                   {"agentId": "agent-2", "token": "token-1"},
                   {"agentId": "agent-2", "token": "token-2"},  # Carol's, signed by Alice
                   {"token": "token-1"}, "not json"]
        for body in refused:
            with self.subTest(body=body):
                text = body if isinstance(body, str) else json.dumps(body)
                self.assertEqual(self.sim.signed("POST", "/api/agent/token/signin", text)[0], 403)

    def test_agent_profile_needs_the_accounts_own_agent_and_feather(self):
        self.assertEqual(self.profile(CAROL)["id"], "agent-2")
        for target in ("/api/agent/agent-1/feather-2", "/api/agent/agent-2/feather-1",
                       "/api/agent/agent-2/feather-2", "/api/agent/agent-1"):
            with self.subTest(target):
                self.assertEqual(self.sim.signed("GET", target)[0], 404)

    def test_feeds_get_ids_and_join_the_profile(self):
        feed = {"nimboId": "N-1", "id": "", "uri": "#alice/$bob;01", "source": "alice",
                "title": "Bob", "privacy": 1, "owner": "agent-1", "type": "static"}
        status, text = self.sim.signed("POST", agent_path("feed"), json.dumps(feed))
        self.assertEqual(status, 201, text)
        stored = json.loads(text)
        self.assertTrue(stored["id"])
        self.assertEqual(dict(stored, id=""), feed)

        again = dict(feed, title="Bob | Carol")
        status, text = self.sim.signed("POST", agent_path("feed"), json.dumps(again))
        self.assertEqual((status, json.loads(text)), (200, dict(again, id=stored["id"])))
        other = dict(feed, uri="#alice/$carol;02")
        other_id = json.loads(self.sim.signed("POST", agent_path("feed"), json.dumps(other))[1])["id"]
        self.assertNotEqual(other_id, stored["id"])

        self.assertEqual([f["id"] for f in self.profile()["ownedFeeds"]], [stored["id"], other_id])
        self.assertEqual(self.profile(CAROL)["ownedFeeds"], [])
        self.assertEqual([f["title"] for f in self.sim.sim_get("feeds")], ["Bob | Carol", "Bob"])

        self.assertEqual(self.sim.signed("POST", agent_path("feed"), '{"title": "x"}')[0], 400)
        self.assertEqual(self.sim.signed("POST", "/api/feed/agent-1/feather-2",
                                         json.dumps(feed))[0], 404)

    def post_item(self, item, handle):
        extra = () if handle is None else (("skypeHandle", handle),)
        return self.sim.signed("POST", agent_path("content/post"), json.dumps(item), extra=extra)

    def test_items_are_stored_for_allowed_chat_accounts_only(self):
        item = {"url": "x0a1b", "content": "hello", "tags": ["alice"], "owner": "agent-1"}
        for handle in ("alice", "ALICE", "bob"):
            with self.subTest(handle):
                status, text = self.post_item(dict(item, url="x" + handle), handle)
                self.assertEqual(status, 201, text)
                stored = json.loads(text)
                self.assertEqual(dict(stored, id=None), dict(item, url="x" + handle, id=None))
                self.assertTrue(stored["id"])
        for handle in ("mallory", "", None, "alice2"):
            with self.subTest(handle):
                self.assertEqual(self.post_item(dict(item, url="xbad"), handle),
                                 (403, "Chat account not allowed"))
        self.assertEqual([i["url"] for i in self.sim.sim_get("items")],
                         ["xalice", "xALICE", "xbob"])

        # Saving the same url again keeps its id.
        first = json.loads(self.post_item(dict(item, url="xsame"), "alice")[1])["id"]
        status, text = self.post_item(dict(item, url="xsame", content="edited"), "alice")
        self.assertEqual((status, json.loads(text)["id"]), (201, first))

        self.assertEqual(self.post_item({"content": "no url"}, "alice")[0], 400)
        status, _ = self.sim.signed("POST", "/api/content/post/agent-1/feather-2",
                                    json.dumps(item), extra=(("skypeHandle", "alice"),))
        self.assertEqual(status, 404)

    def test_import_and_delete(self):
        items = [{"url": "x%02x" % n, "content": "m%d" % n} for n in range(5)]
        status, text = self.sim.signed("POST", agent_path("content/import"),
                                       json.dumps({"items": items}))
        self.assertEqual((status, json.loads(text)), (202, {"accepted": 5}))
        stored = self.sim.sim_get("items")
        self.assertEqual([i["url"] for i in stored], [i["url"] for i in items])
        self.assertEqual(len({i["id"] for i in stored}), 5)
        self.assertEqual(self.sim.signed("POST", agent_path("content/import"), '{"items":[]}')[0],
                         202)
        for bad in ('{"items": [{"content": "no url"}]}', '{"items": {}}', "[]"):
            with self.subTest(bad):
                self.assertEqual(self.sim.signed("POST", agent_path("content/import"), bad)[0], 400)

        # Carol's delete does not reach Alice's items.
        body = json.dumps({"urlList": ["x01", "x03"]})
        self.assertEqual(self.sim.signed("POST", agent_path("content/delete", CAROL), body,
                                         account=CAROL), (200, '{"deleted":0}'))
        status, text = self.sim.signed("POST", agent_path("content/delete"),
                                       json.dumps({"urlList": ["x01", "x03", "xnone"]}))
        self.assertEqual((status, json.loads(text)), (200, {"deleted": 2}))
        self.assertEqual([i["url"] for i in self.sim.sim_get("items")], ["x00", "x02", "x04"])
        self.assertEqual(self.sim.signed("POST", agent_path("content/delete"),
                                         '{"urlList": [1]}')[0], 400)
        self.assertEqual(self.sim.signed("POST", agent_path("content/delete"),
                                         '{"urlList":[]}')[0], 200)

    def test_unknown_routes(self):
        for method, target in (("POST", "/api/nothing"), ("GET", "/api/test"),
                               ("POST", "/api/content/post/agent-1"), ("GET", "/elsewhere")):
            with self.subTest(target):
                self.assertEqual(self.sim.signed(method, target, "" if method == "POST" else None)[0],
                                 404)
        self.assertEqual(self.sim.raw("GET", "/sim/nothing")[0], 404)

    def test_reset_forgets_everything(self):
        self.sim.signed("POST", agent_path("content/import"), '{"items":[{"url":"x1"}]}')
        self.sim.signed("POST", agent_path("feed"), '{"uri":"c"}')
        self.sim.fault(path="/api/test", status=500, times=-1)
        self.assertEqual(self.sim.raw("POST", "/sim/reset", ""), (200, "{}"))
        for what in ("items", "feeds", "requests"):
            self.assertEqual(self.sim.sim_get(what), [], what)
        self.assertEqual(self.sim.signed("POST", "/api/test", "x"), (200, "x"))

    def test_many_clients_at_once(self):
        errors = []

        def client(n):
            try:
                for k in range(10):
                    items = [{"url": "x%d-%d-%d" % (n, k, m)} for m in range(3)]
                    status, _ = self.sim.signed("POST", agent_path("content/import"),
                                                json.dumps({"items": items}))
                    if status != 202:
                        errors.append(status)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        stored = self.sim.sim_get("items")
        self.assertEqual(len(stored), 240)
        self.assertEqual(len({i["id"] for i in stored}), 240)
        self.assertEqual(len({i["url"] for i in stored}), 240)


class Faults(WithSim):
    def test_status_for_a_number_of_times_then_normal(self):
        self.assertEqual(self.sim.fault(path="/api/test", status=503, times=2)[0], 200)
        answers = [self.sim.signed("POST", "/api/test", "hi") for _ in range(3)]
        self.assertEqual(answers, [(503, ""), (503, ""), (200, "hi")])

    def test_status_with_message(self):
        self.sim.fault(path="/api/content/import", status=500, message="Quota exceeded")
        status, text = self.sim.signed("POST", agent_path("content/import"), '{"items":[]}')
        self.assertEqual((status, json.loads(text)), (500, {"message": "Quota exceeded"}))

    def test_status_comes_before_the_signature_check(self):
        self.sim.fault(path="/api/test", status=500)
        self.assertEqual(self.sim.raw("POST", "/api/test", "x")[0], 500)
        self.assertEqual(self.sim.raw("POST", "/api/test", "x")[0], 401)

    def test_until_reset(self):
        self.sim.fault(path="/api/", status=502, times=-1)
        for _ in range(4):
            self.assertEqual(self.sim.signed("POST", "/api/test", "x")[0], 502)
        self.sim.raw("POST", "/sim/reset", "")
        self.assertEqual(self.sim.signed("POST", "/api/test", "x")[0], 200)

    def test_path_prefix_and_oldest_first(self):
        self.sim.fault(path="/api/content", status=500)
        self.sim.fault(path="/api/content/import", status=418)
        self.assertEqual(self.sim.signed("POST", "/api/test", "x")[0], 200)
        body = '{"items":[]}'
        statuses = [self.sim.signed("POST", agent_path("content/import"), body)[0]
                    for _ in range(3)]
        self.assertEqual(statuses, [500, 418, 202])

    def test_import_message(self):
        self.sim.fault(path="/api/content/import", message="Slow down")
        body = '{"items":[{"url":"x1"}]}'
        status, text = self.sim.signed("POST", agent_path("content/import"), body)
        self.assertEqual((status, json.loads(text)), (202, {"accepted": 1, "message": "Slow down"}))
        status, text = self.sim.signed("POST", agent_path("content/import"), body)
        self.assertEqual((status, json.loads(text)), (202, {"accepted": 1}))
        self.assertEqual(len(self.sim.sim_get("items")), 1)

    def test_delay(self):
        self.sim.fault(path="/api/test", delayMs=700)
        started = time.monotonic()
        self.assertEqual(self.sim.signed("POST", "/api/test", "late"), (200, "late"))
        self.assertGreaterEqual(time.monotonic() - started, 0.7)
        # A delayed request holds up no other one.
        self.sim.fault(path="/api/test", delayMs=3000)
        slow = threading.Thread(target=self.sim.signed, args=("POST", "/api/test", "slow"))
        slow.start()
        time.sleep(0.2)
        started = time.monotonic()
        self.assertEqual(self.sim.signed("POST", agent_path("feed"), '{"uri":"u"}')[0], 201)
        self.assertLess(time.monotonic() - started, 2.5)
        slow.join()

    def test_drop(self):
        self.sim.fault(path="/api/content/post", drop=True, delayMs=100)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.sim.signed("POST", agent_path("content/post"), '{"url":"x1"}',
                            extra=(("skypeHandle", "alice"),))
        self.assertEqual(self.sim.sim_get("items"), [])
        status, _ = self.sim.signed("POST", agent_path("content/post"), '{"url":"x1"}',
                                    extra=(("skypeHandle", "alice"),))
        self.assertEqual(status, 201)

    def test_bad_faults_are_refused(self):
        for fault in ('{"path": "/api", "times": 0}', '{"path": "/api", "delayMs": -1}',
                      '{"path": "/api", "status": "five"}', '{"path": "/sim/items"}', "[]"):
            with self.subTest(fault):
                self.assertEqual(self.sim.raw("POST", "/sim/fault", fault)[0], 400)
        self.assertEqual(self.sim.signed("POST", "/api/test", "x")[0], 200)


class Record(WithSim):
    def test_requests_keep_header_order_and_body(self):
        headers = [("zeta", "1"), ("Alpha", "two words"), ("nimboId", "N-1"), ("apiKey", "k"),
                   ("X-Mid", "")]
        self.sim.raw("POST", "/api/test?q=a%20b", "the body", headers)
        self.sim.signed("GET", agent_path("agent"))
        self.sim.sim_get("items")  # the test routes are not recorded
        recorded = self.sim.sim_get("requests")
        self.assertEqual(len(recorded), 2)
        first = recorded[0]
        self.assertEqual((first["method"], first["path"], first["target"], first["body"]),
                         ("POST", "/api/test", "/api/test?q=a%20b", "the body"))
        self.assertEqual(first["headers"],
                         [["Host", "127.0.0.1:%d" % self.sim.port], *map(list, headers),
                          ["Content-Length", "8"]])
        second = recorded[1]
        self.assertEqual([h[0] for h in second["headers"]],
                         ["Host", "apiKey", "nimboId", "timeStamp", "signature", "authVersion"])
        self.assertEqual(second["body"], "")

    def test_a_kept_connection_serves_request_after_request_in_their_own_order(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=20)
        orders = []
        try:
            for n in range(3):
                stamp = str(1700000000 + n)
                sig = signature(ALICE["apiSecret"], "POST",
                                "http://127.0.0.1:%d/api/test" % self.sim.port, "N-1", stamp)
                signing = [("signature", sig), ("apiKey", "key-1"), ("timeStamp", stamp),
                           ("authVersion", "1.1"), ("nimboId", "N-1")]
                # Each request puts the signing lines in another order.
                lines = signing[n:] + signing[:n]
                orders.append([name for name, _ in lines])
                conn.putrequest("POST", "/api/test", skip_accept_encoding=True)
                for name, value in lines:
                    conn.putheader(name, value)
                conn.putheader("Content-Length", str(len(str(n))))
                conn.endheaders(str(n).encode())
                r = conn.getresponse()
                self.assertEqual((r.status, r.read()), (200, str(n).encode()))
                self.assertNotEqual(r.getheader("Connection"), "close")
        finally:
            conn.close()
        self.sim.signed("POST", "/api/test", "apart")
        recorded = self.sim.sim_get("requests")
        self.assertEqual([r["body"] for r in recorded], ["0", "1", "2", "apart"])
        self.assertEqual(len({r["connection"] for r in recorded[:3]}), 1)
        self.assertNotEqual(recorded[3]["connection"], recorded[0]["connection"])
        for r, order in zip(recorded, orders):
            self.assertEqual([h[0] for h in r["headers"]],
                             ["Host", *order, "Content-Length"])

    def test_a_request_asking_to_close_ends_its_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=20)
        try:
            conn.request("GET", "/sim/items", headers={"Connection": "close"})
            r = conn.getresponse()
            self.assertEqual((r.status, r.getheader("Connection")), (200, "close"))
            r.read()
        finally:
            conn.close()

    def test_keeps_the_most_recent_requests(self):
        sim = Sim(extra_args=("--keep-requests", "3"))
        self.addCleanup(sim.stop)
        for n in range(5):
            sim.signed("POST", "/api/test", str(n))
        self.assertEqual([r["body"] for r in sim.sim_get("requests")], ["2", "3", "4"])


class Program(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([NIMBO_SIM, *args], capture_output=True, text=True, timeout=20)

    def test_help_names_every_route_and_fault(self):
        out = self.run_sim("--help")
        self.assertEqual(out.returncode, 0)
        for text in ("/api/agent/token/signin", "/api/agent/{agent}/{feather}",
                     "/api/feed/{agent}/{feather}", "/api/content/post/{agent}/{feather}",
                     "/api/content/import/{agent}/{feather}",
                     "/api/content/delete/{agent}/{feather}", "/api/test", "/sim/items",
                     "/sim/feeds", "/sim/requests", "/sim/fault", "/sim/reset", "delayMs",
                     "drop", "times", "Bad signature", "skypeHandle", "--accounts", "--port"):
            self.assertIn(text, out.stdout)

    def test_refuses_bad_accounts_and_arguments(self):
        folder = tempfile.mkdtemp(prefix="nimbo-sim-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "accounts.json")
        without_secret = {k: v for k, v in ALICE.items() if k != "apiSecret"}
        for accounts in ("{}", json.dumps([without_secret]), json.dumps([ALICE, ALICE]),
                         json.dumps([dict(ALICE, allowedSkypeAccounts="alice")])):
            with self.subTest(accounts):
                with open(path, "w") as f:
                    f.write(accounts)
                out = self.run_sim("--port", "0", "--accounts", path)
                self.assertEqual(out.returncode, 1)
                self.assertIn("nimbo-sim:", out.stderr)
                self.assertEqual(out.stdout, "")
        for args in ((), ("--port", "0"), ("--accounts", path), ("--port", "x", "--accounts", path),
                     ("--port", "70000", "--accounts", path), ("--bogus",)):
            with self.subTest(args=args):
                self.assertEqual(self.run_sim(*args).returncode, 2)
        self.assertEqual(self.run_sim("--port", "0", "--accounts",
                                      os.path.join(folder, "missing.json")).returncode, 1)

    def test_ends_on_sigterm_and_serves_the_port_asked_for(self):
        first = Sim()
        port = first.port
        first.stop()
        self.assertEqual(first.proc.returncode, 0)
        folder = tempfile.mkdtemp(prefix="nimbo-sim-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "accounts.json")
        with open(path, "w") as f:
            json.dump([ALICE], f)
        again = subprocess.Popen([NIMBO_SIM, "--port", str(port), "--accounts", path],
                                 stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(again.stdout.readline(), "listening on %d\n" % port)
        finally:
            again.terminate()
            self.assertEqual(again.wait(10), 0)
            again.stdout.close()

if __name__ == "__main__":
    unittest.main()

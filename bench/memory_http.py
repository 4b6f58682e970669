#!/usr/bin/env python3
"""The agent's memory around heavy requests, and the client's restart after a large delete.

  memory_http.py [--bin DIR] [--work DIR] [--messages N] [--word W] [--size N] [--only a,b,c]

On a cached account of a million messages (the one search_http.py makes; --work keeps it):

(a) eight deletes of 100,000 unknown GUIDs each (a request of 6.5 MiB; --deletes, --delete-guids),
    one after the other, the client not running: resident size before, the peak, right after the
    last answer and once the agent has settled;
(b) forty searches at once that ask for every match ("size": 0, or --size) of --word, the client
    attached: the same four figures, and every answer checked (its items against its count);
(c) a delete of 150,000 unknown GUIDs while the client runs: the time from the 200 answer until
    the client runs again (a new process in skype-sim.pid), until the agent is attached to it,
    and until a message the client receives is found by a search; and the same memory figures.

Each part starts a fresh agent. Resident sizes are VmRSS, the peak is VmHWM (reset with
clear_refs 5 once the agent is at rest). "Settled" is the resident size once it has stayed
within 1 MiB for three seconds (at most --settle seconds after the last answer).

Python 3 standard library only; needs the plovik-agent and skype-sim targets built and sqlite3 on
PATH. The agent runs with PLOVIK_SEARCH_INDEX=off unless --index is given.
"""
import argparse
import http.client
import json
import os
import random
import signal
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import search_http as sh  # noqa: E402

MIB = 1024.0


def status_kb(pid, key):
    return sh.proc_status_kb(pid, key)


def post(port, path, body, timeout=900):
    """One POST on a fresh connection (any framing); returns (status, body bytes, seconds)."""
    started = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = json.dumps(body).encode()
        conn.request("POST", path, body=data,
                     headers={"Content-Type": "application/json", "Host": "localhost"})
        r = conn.getresponse()
        payload = r.read()
        return r.status, payload, time.perf_counter() - started
    finally:
        conn.close()


def unknown_guids(n, seed):
    """n GUIDs in the form the page sends (64 upper-case hexadecimal digits), none stored."""
    rng = random.Random(seed)
    return ["%064X" % rng.getrandbits(256) for _ in range(n)]


class Memory:
    """The resident-size figures of one agent process."""

    def __init__(self, pid):
        self.pid = pid
        self.rest = None

    def start(self):
        with open("/proc/%d/clear_refs" % self.pid, "w") as f:
            f.write("5")
        self.rest = status_kb(self.pid, "VmRSS")

    def rss(self):
        return status_kb(self.pid, "VmRSS")

    def peak(self):
        return status_kb(self.pid, "VmHWM")

    def settle(self, limit):
        """The resident size once it stayed within 1 MiB for 3 s; (kB, seconds waited)."""
        started = time.time()
        values = []
        while True:
            values.append(self.rss())
            window = values[-6:]
            if len(window) == 6 and max(window) - min(window) <= 1024:
                return window[-1], time.time() - started
            if time.time() - started > limit:
                return values[-1], time.time() - started
            time.sleep(0.5)


def line(name, mem, right_after, settled, waited):
    return ("%-34s %8.1f %8.1f %8.1f %8.1f   (settled after %.1f s)" % (
        name, mem.rest / MIB, mem.peak() / MIB, right_after / MIB, settled / MIB, waited))


def attached(agent):
    try:
        return sh.http(agent.port, "GET", "/skype/attachstatus")[1] == b"Success"
    except OSError:
        return False


def client_pid(setup):
    try:
        with open(os.path.join(setup.appdata, "Skype", "skype-sim.pid")) as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def part_a(setup, args):
    agent = sh.Agent(setup, attach=False)
    try:
        mem = Memory(agent.proc.pid)
        time.sleep(1)
        mem.start()
        after_each = []
        for i in range(args.deletes):
            guids = unknown_guids(args.delete_guids, 100 + i)
            status, body, seconds = post(agent.port, "/skype/message/delete.json",
                                         {"skypeId": sh.ACCOUNT, "guidList": guids})
            if status != 200:
                raise RuntimeError("delete %d: %d %s" % (i, status, body[:200]))
            after_each.append((mem.rss(), seconds))
        right_after = mem.rss()
        settled, waited = mem.settle(args.settle)
        print(line("(a) %d deletes of %s GUIDs" % (args.deletes, format(args.delete_guids, ",")),
                   mem, right_after, settled, waited))
        print("    resident MiB after each answer: " +
              " ".join("%.0f" % (r / MIB) for r, _ in after_each))
        print("    seconds per delete: " + " ".join("%.1f" % s for _, s in after_each))
    finally:
        agent.stop()


def part_b(setup, args):
    agent = sh.Agent(setup, attach=True)
    try:
        request = {"skypeId": sh.ACCOUNT, "text": args.word, "size": args.size}
        # One warm-up search, so that the figures at rest include what every search leaves.
        status, body, _ = post(agent.port, sh.ROUTE, {"skypeId": sh.ACCOUNT, "text": args.word,
                                                     "size": 20})
        if status != 200:
            raise RuntimeError("search: %d %s" % (status, body[:200]))
        mem = Memory(agent.proc.pid)
        time.sleep(1)
        mem.start()
        results = [None] * args.searches
        barrier = threading.Barrier(args.searches)

        def one(i):
            barrier.wait()
            try:
                results[i] = post(agent.port, sh.ROUTE, request)
            except Exception as e:  # noqa: BLE001 - reported below
                results[i] = (0, str(e).encode(), 0)

        started = time.perf_counter()
        cpu = sh.cpu_seconds(agent.proc.pid)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(args.searches)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - started
        cpu = sh.cpu_seconds(agent.proc.pid) - cpu
        right_after = mem.rss()
        sizes = set()
        for status, body, _ in results:
            if status != 200:
                raise RuntimeError("search: %d %s" % (status, body[:200]))
            answer = json.loads(body)
            if len(answer["items"]) != (answer["count"] if args.size == 0 else
                                        min(args.size, answer["count"])):
                raise RuntimeError("%d items, count %d" % (len(answer["items"]),
                                                          answer["count"]))
            sizes.add((len(body), answer["count"]))
        del results
        if len(sizes) != 1:
            raise RuntimeError("the answers differ: %s" % sizes)
        size, count = sizes.pop()
        settled, waited = mem.settle(args.settle)
        print(line("(b) %d searches, size %d" % (args.searches, args.size), mem, right_after,
                   settled, waited))
        print("    each answer %.2f MiB, %d items; all %d answered in %.1f s, %.1f CPU s of "
              "the agent" % (size / MIB / MIB, count, args.searches, elapsed, cpu))
    finally:
        agent.stop()


def part_c(setup, args):
    setup.start_client()
    agent = sh.Agent(setup, attach=True)
    try:
        mem = Memory(agent.proc.pid)
        time.sleep(1)
        mem.start()
        before = client_pid(setup)
        guids = unknown_guids(150000, 7)
        status, body, seconds = post(agent.port, "/skype/message/delete.json",
                                     {"skypeId": sh.ACCOUNT, "guidList": guids})
        answered = time.perf_counter()
        if status != 200:
            raise RuntimeError("delete: %d %s" % (status, body[:200]))
        right_after = mem.rss()
        runs = sh.wait_for(lambda: client_pid(setup) not in (None, before), args.restart_limit,
                           0.05)
        client_back = time.perf_counter() - answered if runs else None
        ok = runs and sh.wait_for(lambda: attached(agent), args.restart_limit, 0.05)
        attached_back = time.perf_counter() - answered if ok else None
        found_back = None
        if ok:
            chat = sqlite3.connect("file:%s?mode=ro" % os.path.join(
                setup.appdata, "Skype", sh.ACCOUNT, "main.db"), uri=True).execute(
                "select name from Chats limit 1").fetchone()[0]
            setup.ctl("receive", chat, "bob", "zebracrossing after the delete")

            def found():
                s, b, _ = post(agent.port, sh.ROUTE, {"skypeId": sh.ACCOUNT,
                                                     "text": "zebracrossing", "size": 1})
                return s == 200 and json.loads(b)["count"] >= 1
            if sh.wait_for(found, args.restart_limit, 0.1):
                found_back = time.perf_counter() - answered
        settled, waited = mem.settle(args.settle)
        print(line("(c) delete of 150,000 GUIDs", mem, right_after, settled, waited))

        def fmt(v):
            return "not within %d s" % args.restart_limit if v is None else "%.1f s" % v
        print("    answered in %.1f s; then: client runs again %s, attached %s, a received "
              "message found %s" % (seconds, fmt(client_back), fmt(attached_back),
                                    fmt(found_back)))
    finally:
        agent.stop()
        pid = client_pid(setup)
        if pid:
            os.kill(pid, signal.SIGKILL)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("PLOVIK_BIN") or
                        os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--work", help="folder that keeps the generated account between runs")
    parser.add_argument("--messages", type=int, default=1000000)
    parser.add_argument("--word", default="hotel",
                        help="search text of (b); the default matches about 26,000 messages")
    parser.add_argument("--deletes", type=int, default=8, help="deletes in (a)")
    parser.add_argument("--delete-guids", type=int, default=100000, help="GUIDs per delete in (a)")
    parser.add_argument("--searches", type=int, default=40)
    parser.add_argument("--size", type=int, default=0, help='"size" of the searches in (b)')
    parser.add_argument("--only", default="a,b,c", help="parts to run, e.g. a,c")
    parser.add_argument("--settle", type=int, default=120,
                        help="longest wait for the resident size to settle, seconds")
    parser.add_argument("--restart-limit", type=int, default=900,
                        help="longest wait for the client to run again in (c), seconds")
    parser.add_argument("--index", action="store_true", help="let the agent use its index")
    args = parser.parse_args()
    # What search_http's setup reads.
    args.no_client = False
    setup = sh.Setup(args)
    setup.search_index = args.index
    try:
        setup.make_account(args.messages)
        print("%d messages; resident sizes in MiB" % args.messages)
        print("%-34s %8s %8s %8s %8s" % ("", "rest", "peak", "after", "settled"))
        parts = set(args.only.split(","))
        if "a" in parts:
            part_a(setup, args)
        if "b" in parts:
            setup.start_client()
            try:
                part_b(setup, args)
            finally:
                setup.sim.kill()
                setup.sim.wait()
                setup.sim = None
        if "c" in parts:
            part_c(setup, args)
        return 0
    finally:
        setup.cleanup()


if __name__ == "__main__":
    sys.exit(main())

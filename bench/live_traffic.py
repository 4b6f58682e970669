#!/usr/bin/env python3
"""Searches while messages arrive, and the catch-up after the agent missed messages.

  live_traffic.py [--bin DIR] [--messages N] [--runs N] [--rate PER_SECOND] [--missed N]

On an account of --messages messages (default 1,000,000), with the agent attached to skype-sim
and its search index built:

1. the p95 of a set of searches (a page of 20 and the exact count, each over HTTP on a fresh
   connection) on a quiet agent, then the same searches while the client receives --rate
   messages a second (default 30), each saved into the cache and its index; failed searches and
   searches the agent answered without its index are counted;
2. the agent is stopped, the client receives --missed messages (default 1,000), the agent starts
   again and catches its cache up when it attaches: the time it logs for the catch-up.

The messages are delivered through the client's own socket (its "ctl receive" command), so no
process is started per message and the load measured is the agent's own.
"""
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from latency_support import Agent, Home, parse_args, start_prepared_agent, wait_for  # noqa: E402

SEARCHES = [
    {"text": "the"},            # common
    {"text": "meeting"},        # less common
    {"text": "zzyzx"},          # absent
    {"text": "w12"},            # a three-character fragment
    {"text": "coffee w1"},      # a phrase with a space
    {"text": "the", "people": "Bob"},
    {"text": "the", "afterDateStr": "2022/01/01", "beforeDateStr": "2022/07/01"},
]
CHAT = "#bob/$alice;0001"


class Deliverer:
    """Sends "ctl receive" requests to the running client over its socket, at a steady rate."""

    def __init__(self, home, rate):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(home.path("Skype", "api.sock"))
        self.reader = self.sock.makefile("rb")
        self.rate = rate
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def receive(self, text):
        self.sent += 1
        request = {"cmd": "ctl", "id": self.sent, "args": ["receive", CHAT, "bob", text]}
        self.sock.sendall((json.dumps(request) + "\n").encode())
        reply = json.loads(self.reader.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply)

    def run(self):
        start = time.perf_counter()
        while not self.stop.is_set():
            self.receive("live message %d about the meeting" % self.sent)
            delay = start + self.sent / self.rate - time.perf_counter()
            if delay > 0:
                time.sleep(delay)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def timed_searches(agent, runs):
    timings, failed = [], 0
    for _ in range(runs):
        for body in SEARCHES:
            request = dict(body, skypeId="alice", size=20)
            start = time.perf_counter()
            status, _, _ = agent.post_json("/skype/message/search.json", request)
            timings.append((time.perf_counter() - start) * 1000)
            failed += status != 200
    return timings, failed


def p95(values):
    ordered = sorted(values)
    return ordered[int(0.95 * (len(ordered) - 1))]


def count_lines(home, pattern):
    return sum(1 for l in home.log_lines() if pattern in l)


def main():
    def more(parser):
        parser.add_argument("--rate", type=int, default=30)
        parser.add_argument("--missed", type=int, default=1000)

    args = parse_args(more)
    rate, missed = args.rate, args.missed
    home = Home()
    try:
        agent = start_prepared_agent(home, args.messages, lambda t, line: None)
        home.sim("contact", "bob", "Bob Stone")
        home.sim("chat", CHAT, "bob")
        assert wait_for(lambda: count_lines(home, " built: ") > 0, 900), "the index is built"
        timed_searches(agent, 2)  # warm-up

        before_like = count_lines(home, "Search answered by LIKE")
        quiet, quiet_failed = timed_searches(agent, args.runs)
        with Deliverer(home, rate) as d:
            busy, busy_failed = timed_searches(agent, args.runs)
            elapsed_messages = d.sent
        like = count_lines(home, "Search answered by LIKE") - before_like
        locked = count_lines(home, "database is locked")
        print("searches: %d quiet, %d with %d messages a second (%d messages delivered)"
              % (len(quiet), len(busy), rate, elapsed_messages))
        print("p95 quiet %.1f ms, p95 while messages arrive %.1f ms, ratio %.2f"
              % (p95(quiet), p95(busy), p95(busy) / p95(quiet)))
        print("p50 quiet %.1f ms, p50 while messages arrive %.1f ms"
              % (sorted(quiet)[len(quiet) // 2], sorted(busy)[len(busy) // 2]))
        print("failed searches: %d quiet, %d busy; answered by LIKE: %d; 'database is locked': %d"
              % (quiet_failed, busy_failed, like, locked))

        # The catch-up: the agent is away while the client receives messages.
        agent.get("/bye")
        agent.wait_exit(60)
        d = Deliverer(home, 1)
        for i in range(missed):
            d.receive("missed message %d" % i)
        d.sock.close()
        agent = Agent(home)
        pattern = re.compile(r"Cache caught up with Skype: (\d+) messages added in (\d+) ms")
        found = []
        assert wait_for(lambda: found.extend(m.groups() for l in home.log_lines()
                                             for m in [pattern.match(l)] if m) or found, 60)
        print("catch-up: %s messages in %s ms" % found[-1])
        agent.get("/bye")
        agent.wait_exit(60)
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The search query language over HTTP: every form of "query" beside the seed's "text" searches,
on a quiet agent and while messages arrive.

  query_http.py [--bin DIR] [--messages N] [--runs N] [--rate PER_SECOND] [--only NAME,...]

On an account of --messages messages (default 1,000,000) made by skype-sim, with the agent
attached and its search index built: each search (a page of 20 and the exact count, over HTTP on
a fresh connection) --runs times (default 20) after one warm-up, first on a quiet agent (once it
has saved its index and read it back), then
while the client receives --rate messages a second (default 30), each saved into the cache and
its index. Prints p50 and p95 per search, the count, failed searches, and the searches of each
kind the log says were answered by the index, by LIKE and by a scan.

The messages are delivered through the client's own socket, as live_traffic.py does.
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from latency_support import (Home, parse_args, start_prepared_agent, wait_for,  # noqa: E402
                             wait_until_idle)
from live_traffic import CHAT, Deliverer, count_lines  # noqa: E402

SEARCHES = [
    # The query language, one form at a time (the words are the generator's).
    ("q common word", {"query": "the"}),
    ("q rare word", {"query": "zurich"}),
    ("q absent word", {"query": "xylophone"}),
    ("q prefix w12", {"query": "w12"}),
    ("q two words", {"query": "coffee meeting"}),
    ("q phrase", {"query": "\"coffee w1\""}),
    ("q prefix mee", {"query": "mee"}),
    ("q phrase found", {"query": "\"coffee meeting\""}),
    ("q common phrase", {"query": "\"to the\""}),
    ("q accents", {"query": "uber grusse"}),
    ("q not", {"query": "coffee -meeting"}),
    ("q OR", {"query": "coffee OR dinner"}),
    ("q from:", {"query": "meeting from:anna"}),
    ("q in:", {"query": "meeting in:project"}),
    ("q in: a name", {"query": "meeting in:anna"}),
    ("q after/before", {"query": "meeting after:2020-01-01 before:2020-07-01"}),
    ("q people", {"query": "the", "people": "Anna"}),
    ("q skip 10000", {"query": "the", "skip": 10000}),
    # The seed's text searches, as before.
    ("t common word", {"text": "the"}),
    ("t absent word", {"text": "xylophone"}),
    ("t fragment w12", {"text": "w12"}),
    ("t phrase", {"text": "coffee w1"}),
    ("t fragment eet", {"text": "eet"}),
    ("t phrase found", {"text": "coffee meeting"}),
    ("t non-ASCII", {"text": "привет"}),
    ("t people", {"text": "the", "people": "Anna"}),
    ("t dates", {"text": "the", "afterDateStr": "2022/01/01", "beforeDateStr": "2022/07/01"}),
    ("t skip 10000", {"text": "the", "skip": 10000}),
]


def timed(agent, searches, runs):
    """{name: ([ms], count)}, failed"""
    out, failed = {}, 0
    for name, body in searches:
        request = dict(body, skypeId="alice", size=20)
        timings, count = [], None
        for i in range(runs + 1):
            start = time.perf_counter()
            status, _, answer = agent.post_json("/skype/message/search.json", request)
            ms = (time.perf_counter() - start) * 1000
            failed += status != 200
            if i == 0:
                if status == 200:
                    count = json.loads(answer)["count"]
                continue
            timings.append(ms)
        out[name] = (timings, count)
    return out, failed


def p95(values):
    ordered = sorted(values)
    return ordered[int(0.95 * (len(ordered) - 1))]


def main():
    def more(parser):
        parser.add_argument("--rate", type=int, default=30)
        parser.add_argument("--only", default="")

    args = parse_args(more)
    searches = SEARCHES
    if args.only:
        wanted = set(args.only.split(","))
        searches = [s for s in SEARCHES if s[0] in wanted]
    home = Home()
    try:
        agent = start_prepared_agent(home, args.messages, lambda t, line: None)
        home.sim("contact", "bob", "Bob Stone")
        home.sim("chat", CHAT, "bob")
        assert wait_for(lambda: count_lines(home, " built: ") > 0, 900), "the index is built"
        # The quiet runs start once the index is saved and read back from its file.
        assert wait_until_idle(agent.proc.pid), "the agent settles after the build"
        kinds = ("Search answered by the index", "Search answered by LIKE",
                 "Search answered by a scan")
        before = [count_lines(home, k) for k in kinds]
        quiet, quiet_failed = timed(agent, searches, args.runs)
        with Deliverer(home, args.rate) as d:
            busy, busy_failed = timed(agent, searches, args.runs)
            delivered = d.sent
        answered = [count_lines(home, k) - b for k, b in zip(kinds, before)]
        print("%d messages; %d runs per search; %d messages delivered at %d a second"
              % (args.messages, args.runs, delivered, args.rate))
        print("%-18s %9s | %8s %8s | %8s %8s" % ("search (page of 20)", "count", "quiet p50",
                                                 "p95", "busy p50", "p95"))
        for name, _ in searches:
            q, count = quiet[name]
            b, _ = busy[name]
            print("%-18s %9s | %8.1f %8.1f | %8.1f %8.1f" % (
                name, count, statistics.median(q), p95(q), statistics.median(b), p95(b)))
        print("failed: %d quiet, %d busy; answered by the index %d, by LIKE %d, by a scan %d"
              % (quiet_failed, busy_failed, *answered))
        agent.get("/bye")
        agent.wait_exit(60)
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()

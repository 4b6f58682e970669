#!/usr/bin/env python3
"""The instant-search index over HTTP: each search of the goal (a page of 20 and the exact count)
through a running agent with the index and with the LIKE path, on a cached account of a million
messages, with the index's build time, size and memory.

  search_index_http.py [--bin DIR] [--work DIR] [--messages N] [--repeat N] [--like-repeat N]
                       [--no-client] [--no-fts]

The LIKE path is the same agent started with PLOVIK_SEARCH_INDEX=off, on the same file, one
after the other (both cannot run at once on one data folder). Every answer of the index is
checked byte for byte against the LIKE path's answer to the same request.

Searches: a word in about half the messages, one in about one message of ten, one in none, a
text with "%" and one with "_", each alone, with the people filter, with one year as date bounds
and with both. Each figure is over --repeat runs (--like-repeat for the LIKE path) after one
warm-up; round trips on fresh connections, the database in the page cache.

Build: the index is removed before the indexed agent starts, so it builds at start; the time is
the one the agent logs. It is set beside the sqlite3 shell building an FTS5 trigram table of the
same bodies (on a copy of the file; --no-fts leaves it out). Size: the index file beside the
bytes of the searchable bodies. Memory: the agent's peak resident size (VmHWM) once built, beside
the LIKE agent's resident size at rest; and the index's private (anonymous) memory, the agent's
RssAnon above the LIKE agent's, once built and saved and after a restart that loads the file (the
mapped file's pages, which the kernel can drop and read again, do not count).

Reuses the account and helpers of search_http.py; --work DIR keeps the account between runs.
"""
import argparse
import calendar
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from search_http import ACCOUNT, Agent, Setup, proc_status_kb, wait_for  # noqa: E402

BUILT = re.compile(r"^Search index of .*/%s/main\.db built: (\d+) messages in ([0-9.]+) s$" %
                   re.escape(ACCOUNT))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def log_lines(setup):
    with open(setup.log, "rb") as f:
        return f.read().decode("utf-8", "replace").split("\r\n")


def start_agent(setup, attach, index):
    setup.search_index = index
    return Agent(setup, attach)


def searchable_body_bytes(db):
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
        return c.execute("select sum(length(cast(body_xml as blob))) from Messages where type = 61 "
                         "and body_xml is not null and body_xml <> ''").fetchone()[0]


def one_year(db):
    """Bounds of the middle year of the history."""
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
        low, high = c.execute("select min(timestamp), max(timestamp) from Messages").fetchone()
    year = time.gmtime((low + high) // 2).tm_year
    return (calendar.timegm((year, 1, 1, 0, 0, 0)) - 1, calendar.timegm((year + 1, 1, 1, 0, 0, 0)))


def fts_build_seconds(setup):
    """The sqlite3 shell building an FTS5 trigram table of the searchable bodies, on a copy."""
    copy = os.path.join(setup.root, "fts-copy.db")
    shutil.copyfile(setup.cache_db, copy)
    try:
        started = time.perf_counter()
        subprocess.run(["sqlite3", copy,
                        "create virtual table t using fts5(body, tokenize = 'trigram'); "
                        "insert into t select body_xml from Messages where type = 61 and "
                        "body_xml is not null and body_xml <> '';"], check=True)
        return time.perf_counter() - started
    finally:
        os.remove(copy)


def cases(db):
    after, before = one_year(db)
    texts = [("half", "the"), ("ten", "week"), ("none", "xylophone"), ("%", "to%morrow"),
             ("_", "meet_ng")]
    filters = [("", {}), ("people", {"people": "Anna"}),
               ("year", {"afterDate": after, "beforeDate": before}),
               ("people+year", {"people": "Anna", "afterDate": after, "beforeDate": before})]
    return [("%s %s" % (kind, name), dict({"skypeId": ACCOUNT, "text": text, "size": 20}, **f))
            for kind, text in texts for name, f in filters]


def measure(agent, requests, repeat):
    """{case: (answer bytes, [seconds])}, one warm-up each."""
    results = {}
    for name, request in requests:
        body, _, _ = agent.search(request, plain=True)
        runs = [agent.search(request, plain=True)[1] for _ in range(repeat)]
        results[name] = (body, runs)
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("PLOVIK_BIN") or
                        os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--work", help="folder that keeps the generated account between runs")
    parser.add_argument("--messages", type=int, default=1000000)
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--like-repeat", type=int, default=5)
    parser.add_argument("--no-client", action="store_true")
    parser.add_argument("--no-fts", action="store_true")
    args = parser.parse_args()

    setup = Setup(args)
    agents = []
    try:
        setup.make_account(args.messages)
        attach = not args.no_client
        if attach:
            setup.start_client()
        requests = cases(setup.cache_db)

        like_agent = start_agent(setup, attach, index=False)
        agents.append(like_agent)
        like = measure(like_agent, requests, args.like_repeat)
        like_rest = proc_status_kb(like_agent.proc.pid, "VmRSS") * 1024
        like_anon = proc_status_kb(like_agent.proc.pid, "RssAnon") * 1024
        like_agent.stop()

        index_file = setup.cache_db + ".search"
        if os.path.exists(index_file):
            os.remove(index_file)
        agent = start_agent(setup, attach, index=True)
        agents.append(agent)
        built = []
        if not wait_for(lambda: built.extend(m for m in map(BUILT.match, log_lines(setup)) if m)
                        or built, 300, step=0.2):
            raise RuntimeError("the index was not built")
        build_seconds = float(built[0].group(2))
        indexed_messages = int(built[0].group(1))
        wait_for(lambda: os.path.exists(index_file), 60)
        peak = proc_status_kb(agent.proc.pid, "VmHWM") * 1024
        rest = proc_status_kb(agent.proc.pid, "VmRSS") * 1024
        indexed = measure(agent, requests, args.repeat)
        answered = sum(1 for l in log_lines(setup) if l == "Search answered by the index")
        built_anon = proc_status_kb(agent.proc.pid, "RssAnon") * 1024
        agent.stop()

        # Started again: the index comes from its file.
        agent = start_agent(setup, attach, index=True)
        agents.append(agent)
        measure(agent, requests, 1)
        loaded_anon = proc_status_kb(agent.proc.pid, "RssAnon") * 1024
        loaded_rest = proc_status_kb(agent.proc.pid, "VmRSS") * 1024
        agent.stop()

        fts = None if args.no_fts else fts_build_seconds(setup)
        index_size = os.path.getsize(index_file)
        bodies = searchable_body_bytes(setup.cache_db)

        mib = 1024.0 * 1024.0
        print()
        print("%d messages, client %s; index: %d runs, LIKE path: %d runs per search" % (
            args.messages, "attached" if attach else "not running", args.repeat,
            args.like_repeat))
        print("%-22s %7s | %8s %8s | %8s %8s | %8s %8s | %s" % (
            "search (page of 20)", "count", "index", "p95 ms", "LIKE", "p95 ms", "ratio",
            "p95", "same"))
        missed = []
        for name, request in requests:
            body, runs = indexed[name]
            like_body, like_runs = like[name]
            count = json.loads(body)["count"]
            p50, p95 = statistics.median(runs) * 1000, percentile(runs, 95) * 1000
            l50, l95 = statistics.median(like_runs) * 1000, percentile(like_runs, 95) * 1000
            same = body == like_body
            print("%-22s %7d | %8.1f %8.1f | %8.0f %8.0f | %7.0fx %7.0fx | %s" % (
                name, count, p50, p95, l50, l95, l50 / p50, l95 / p95, "yes" if same else "NO"))
            if p95 >= 30:
                missed.append("%s p95" % name)
            if name.startswith(("ten", "none")) and l50 / p50 < 10:
                missed.append("%s ratio" % name)
            if not same:
                missed.append("%s answer" % name)
        print("answered by the index: %d of %d searches" % (
            answered, len(requests) * (args.repeat + 1)))
        print("build: %d messages in %.1f s%s" % (
            indexed_messages, build_seconds,
            "" if fts is None else "; FTS5 trigram table in the sqlite3 shell: %.1f s (%.1fx)" % (
                fts, fts / build_seconds)))
        print("size: index file %.1f MiB, searchable bodies %.1f MiB (%.2fx)" % (
            index_size / mib, bodies / mib, index_size / bodies))
        print("memory: indexed agent peak %.0f MiB, at rest %.0f MiB; LIKE agent at rest %.0f MiB"
              % (peak / mib, rest / mib, like_rest / mib))
        own_built, own_loaded = built_anon - like_anon, loaded_anon - like_anon
        print("private (anonymous) memory above the LIKE agent's: %.0f MiB once built and saved, "
              "%.0f MiB loaded from the file (resident %.0f MiB); half the searchable bodies: "
              "%.0f MiB" % (own_built / mib, own_loaded / mib, loaded_rest / mib, bodies / 2 / mib))
        if max(own_built, own_loaded) > bodies / 2:
            missed.append("private memory")
        if build_seconds >= 15 or (fts is not None and build_seconds >= fts):
            missed.append("build time")
        if index_size > 1.5 * bodies:
            missed.append("index size")
        print("goals missed: " + (", ".join(missed) if missed else "none"))
        return 0
    finally:
        for agent in agents:
            agent.stop()
        setup.cleanup()


if __name__ == "__main__":
    sys.exit(main())

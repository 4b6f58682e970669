#!/usr/bin/env python3
"""Reading a hit in its conversation, a chat's pages, and a CSV export, over HTTP.

  browse_http.py [--bin DIR] [--messages N] [--runs N] [--export-text WORD]

On an account of --messages messages (default 1,000,000) made by skype-sim, with the agent
attached and its cache prepared:
- the context of 20 + 20 around --runs messages picked from every part of the history;
- one page (50) of a chat, the newest and then from points back, --runs times;
- the search for --export-text (a page of 20) alone and with a timeline by month and by day;
- the CSV export of every match of --export-text (default "the"), timed to its last byte, and
  the agent's resident memory before and after; beside it the sqlite3 shell writing the same
  rows and columns of the cache copy with ".mode csv" (needs the sqlite3 program).
Prints p50 and p95 of each, the export's rows and bytes, and the ratio to the shell.
"""
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from latency_support import Home, parse_args, print_timings, start_prepared_agent  # noqa: E402


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed_post(agent, path, request):
    start = time.perf_counter()
    status, _, body = agent.post_json(path, request)
    return (time.perf_counter() - start) * 1000, status, body


def main():
    def more(parser):
        parser.add_argument("--export-text", default="the")

    args = parse_args(more)
    home = Home()
    try:
        agent = start_prepared_agent(home, args.messages, lambda t, line: None)
        cache = home.path("PlovikChatSearch", "cache", "alice", "main.db")
        db = sqlite3.connect(cache)
        ids = [r[0] for r in db.execute(
            "select lower(hex(guid)) from Messages where type = 61 and body_xml <> '' "
            "and guid is not null")]
        chats = [r[0] for r in db.execute(
            "select chatname from Messages group by chatname order by count(*) desc limit 20")]
        db.close()
        rng = random.Random(7)

        context, failed = [], 0
        for guid in rng.sample(ids, min(args.runs + 1, len(ids))):
            ms, status, _ = timed_post(agent, "/skype/message/context.json",
                                       {"skypeId": "alice", "url": "x" + guid, "before": 20,
                                        "after": 20})
            failed += status != 200
            context.append(ms)
        print_timings("context 20+20", context[1:])

        pages = []
        for i in range(args.runs + 1):
            chat = chats[i % len(chats)]
            request = {"skypeId": "alice", "name": chat, "size": 50}
            ms, status, body = timed_post(agent, "/skype/chat/messages.json", request)
            failed += status != 200
            pages.append(ms)
            items = json.loads(body)["items"] if status == 200 else []
            if items:
                back = dict(request, beforeTimeStamp=int(
                    items[len(items) // 2]["datePublishedTimeStamp"]) - rng.randint(0, 10**9))
                ms, status, _ = timed_post(agent, "/skype/chat/messages.json", back)
                failed += status != 200
                pages.append(ms)
        print_timings("chat page of 50", pages[1:])

        for unit in (None, "month", "day"):
            request = {"skypeId": "alice", "text": args.export_text, "size": 20}
            if unit:
                request["timeline"] = unit
            runs, statuses = [], set()
            for _ in range(6):
                ms, status, body = timed_post(agent, "/skype/message/search.json", request)
                statuses.add(status)
                runs.append(ms)
            # A span of more periods than a timeline may have is answered 400 (counted first).
            print_timings("search page of 20" + (", timeline " + unit if unit else "") +
                          " (status %s)" % ",".join(map(str, sorted(statuses))), runs[1:])
            if statuses != {200}:
                print("  answer: %s" % body[:120].decode("utf-8", "replace"))

        before = resident_kib(agent.proc.pid)
        request = {"skypeId": "alice", "text": args.export_text, "format": "csv"}
        start = time.perf_counter()
        status, _, body = agent.post_json("/skype/message/export", request)
        export_s = time.perf_counter() - start
        after = resident_kib(agent.proc.pid)
        rows = body.count(b"\r\n") - 1
        print("export csv: %.2f s, %d bytes, status %d, resident memory %d -> %d KiB"
              % (export_s, len(body), status, before, after))

        if shutil.which("sqlite3"):
            like = "%" + args.export_text + "%"
            sql = ("select datetime(timestamp, 'unixepoch', 'localtime'), "
                   "coalesce(c.displayname, m.chatname), author, from_dispname, body_xml, "
                   "'x' || lower(hex(guid)) from Messages m left join Conversations c "
                   "on m.convo_id = c.id where m.type = 61 and m.body_xml <> '' and m.body_xml "
                   "like '%s' order by m.timestamp desc;" % like.replace("'", "''"))
            start = time.perf_counter()
            shell = subprocess.run(["sqlite3", "-readonly", "-csv", cache, sql],
                                   stdout=subprocess.PIPE, check=True)
            shell_s = time.perf_counter() - start
            print("sqlite3 -csv: %.2f s, %d bytes, %d rows; export rows %d, ratio %.2f"
                  % (shell_s, len(shell.stdout), shell.stdout.count(b"\n"), rows,
                     export_s / shell_s if shell_s else 0))
        else:
            print("sqlite3 shell not found: no comparison")
        print("failed requests: %d" % failed)
        agent.stop()
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()

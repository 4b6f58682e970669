#!/usr/bin/env python3
"""Time from a message arriving in the client to its row committed in the agent's cache.

    python3 bench/pipeline_latency.py [--bin build/bin] [--messages 1000000] [--runs 50]

Makes an account with `skype-sim ctl populate`, runs skype-sim and the agent in visible mode (own
APPDATA, port; its log lines arrive on standard output and are time-stamped as they come),
prepares the cache, then for each run has the client receive a message (`skype-sim ctl receive`).
Measured: from the agent's "Received message <guid>" line (the client's event handled on the
agent's main thread) to the row found committed in the cached main.db, and from starting the ctl
command (a process of its own that connects to the client) to the same row."""
import os
import sqlite3
import subprocess
import time

from latency_support import Home, agenthelpers, parse_args, print_timings, start_prepared_agent


def main():
    args = parse_args()
    home = Home()
    try:
        seen = {}

        def on_line(t, line):
            if line.startswith("Received message "):
                seen[line[len("Received message "):]] = t

        agent = start_prepared_agent(home, args.messages, on_line)
        cache = os.path.join(home.agent_folder, "cache", "alice", "main.db")
        chat = sqlite3.connect(cache).execute("select name from Chats limit 1").fetchone()[0]
        total, event = [], []
        last = sqlite3.connect(cache).execute("select max(id) from Messages").fetchone()[0]
        for i in range(args.runs):
            body = "latency probe %d" % i
            started = time.perf_counter()
            proc = subprocess.Popen([agenthelpers.SKYPE_SIM, "ctl", "--data", home.appdata,
                                     "receive", chat, "bob", body], env=home.env(),
                                    stdout=subprocess.PIPE, text=True)
            db = sqlite3.connect("file:%s?mode=ro" % cache, uri=True)
            # By row id: a scan of the bodies would take longer than what is measured.
            while not db.execute("select 1 from Messages where id > ? and body_xml = ?",
                                 (last, body)).fetchone():
                time.sleep(0.0002)
            found = time.perf_counter()
            db.close()
            out = proc.communicate()[0].split()
            guid = out[-1] if out else ""
            total.append((found - started) * 1000)
            if guid in seen:
                event.append((found - seen[guid]) * 1000)
        print_timings("agent's event to committed row", event)
        print_timings("ctl command start to committed row", total)
        agent.get("/bye")
        agent.wait_exit(10)
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()

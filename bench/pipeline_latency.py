#!/usr/bin/env python3
"""Time from a message arriving in the client to its row committed in the agent's cache.

    python3 bench/pipeline_latency.py [--bin build/bin] [--messages 1000000] [--runs 50]

Makes an account with `skype-sim ctl populate`, runs skype-sim and the agent in visible mode (own
APPDATA, port; its log lines arrive on standard output and are time-stamped as they come),
prepares the cache, then for each run has the client receive a message (`skype-sim ctl receive`).
Measured: from the agent's "Received message <guid>" line (the client's event handled on the
agent's main thread) to the row found committed in the cached main.db, and from starting the ctl
command (a process of its own that connects to the client) to the same row."""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from agenthelpers import Agent, Home, wait_for  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--messages", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    os.environ["PLOVIK_BIN"] = os.path.abspath(args.bin)
    import agenthelpers
    agenthelpers.AGENT = os.path.join(os.environ["PLOVIK_BIN"], "plovik-agent")
    agenthelpers.SKYPE_SIM = os.path.join(os.environ["PLOVIK_BIN"], "skype-sim")

    home = Home()
    try:
        home.sim("signin", "alice", "Alice Liddell")
        home.sim("populate", "alice", "--messages", str(args.messages))
        home.sim("allow", "Plovik Chat Search")
        home.start_sim()
        agent = Agent(home, args=("visible",))
        seen = {}

        def read_lines():
            for raw in agent.proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if line.startswith("Received message "):
                    seen[line[len("Received message "):]] = time.perf_counter()

        threading.Thread(target=read_lines, daemon=True).start()
        attached = lambda: json.loads(agent.get("/skype/status")[2])["attachStatus"] == "Success"
        assert wait_for(attached, 30)
        agent.get("/prepare")
        assert wait_for(lambda: "Prepared" in home.log_lines(), 600)
        assert wait_for(attached, 60)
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
        for name, values in (("agent's event to committed row", event),
                             ("ctl command start to committed row", total)):
            q = statistics.quantiles(values, n=20)
            print("%s: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d runs)"
                  % (name, statistics.median(values), q[18], max(values), len(values)))
        agent.get("/bye")
        agent.wait_exit(10)
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Time from a message arriving in the client to its item stored by the cloud stand-in.

    python3 bench/cloud_latency.py [--bin build/bin] [--messages 1000000] [--runs 50]

Makes an account with `skype-sim ctl populate`, runs skype-sim, nimbo-sim and the agent in
visible mode (own APPDATA, port; its log lines arrive on standard output and are time-stamped as
they come), prepares the cache and posts the cloud credentials. Then, one message at a time (the
next once the previous one is marked in the cache), the client receives a message (`skype-sim
ctl receive`). Measured:
- from the agent's "Received message <guid>" line (the client's event, handled on the agent's
  main thread) to its "Transmission complete" line, logged once nimbo-sim has stored the item and
  answered 201;
- from starting the ctl command to the item listed by nimbo-sim (polled), an upper bound that
  includes the ctl process and the polling."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from agenthelpers import Agent, Home, wait_for  # noqa: E402

ACCOUNT = {"nimboId": "N-1", "apiKey": "key-1", "apiSecret": "secret-1", "agentId": "agent-1",
           "accessToken": "token-1", "feather": "feather-1", "email": "alice@example.org",
           "firstName": "Alice", "lastName": "Liddell", "allowedSkypeAccounts": ["alice"]}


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
    nimbo = None
    try:
        accounts = os.path.join(home.root, "accounts.json")
        with open(accounts, "w") as f:
            json.dump([ACCOUNT], f)
        nimbo = subprocess.Popen([os.path.join(os.environ["PLOVIK_BIN"], "nimbo-sim"), "--port",
                                  "0", "--accounts", accounts], stdout=subprocess.PIPE, text=True)
        nimbo_port = int(nimbo.stdout.readline().split()[2])

        def items():
            with urllib.request.urlopen("http://127.0.0.1:%d/sim/items" % nimbo_port) as r:
                return {i["url"] for i in json.load(r)}

        home.sim("signin", "alice", "Alice Liddell")
        home.sim("populate", "alice", "--messages", str(args.messages))
        home.sim("allow", "Plovik Chat Search")
        home.start_sim()
        agent = Agent(home, args=("visible",))
        lines = []  # (time, line)
        lock = threading.Lock()

        def read_lines():
            for raw in agent.proc.stdout:
                with lock:
                    lines.append((time.perf_counter(), raw.decode("utf-8", "replace").rstrip("\n")))

        threading.Thread(target=read_lines, daemon=True).start()
        attached = lambda: json.loads(agent.get("/skype/status")[2])["attachStatus"] == "Success"
        assert wait_for(attached, 30)
        agent.get("/prepare")
        assert wait_for(lambda: "Prepared" in home.log_lines(), 600)
        assert wait_for(attached, 60)
        status, _, body = agent.post_json("/nimbo/credentials.json", {
            "nimboHost": "127.0.0.1", "nimboPort": nimbo_port, "agentId": "agent-1",
            "accessToken": "token-1", "apiKey": "key-1", "apiSecret": "secret-1",
            "nimboId": "N-1"})
        assert status == 200 and json.loads(agent.get("/info")[2])["nimboConnection"], body
        # Parcels of history would share the cloud worker with the runs: the sync is stopped,
        # which leaves the transmission of new messages as it is.
        assert agent.get("/sync/stop")[0] == 200
        chat = home.sim("chats").splitlines()[0].split("\t")[0]

        def after(start, text):
            with lock:
                for t, line in lines[start:]:
                    if line == text:
                        return t
            return None

        event, total = [], []
        for i in range(args.runs):
            with lock:
                start = len(lines)
            started = time.perf_counter()
            guid = home.sim("receive", chat, "bob", "latency probe %d" % i).strip()
            while guid not in items():
                time.sleep(0.0005)
            stored = time.perf_counter()
            assert wait_for(lambda: after(start, "Marked as imported") is not None, 30)
            received = after(start, "Received message " + guid)
            complete = after(start, "Transmission complete")
            total.append((stored - started) * 1000)
            event.append((complete - received) * 1000)
        for name, values in (("agent's event to item stored (its 201 logged)", event),
                             ("ctl command start to item listed by nimbo-sim", total)):
            q = statistics.quantiles(values, n=20)
            print("%s: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d runs)"
                  % (name, statistics.median(values), q[18], max(values), len(values)))
        agent.get("/bye")
        agent.wait_exit(10)
    finally:
        if nimbo:
            nimbo.terminate()
            nimbo.wait(10)
        home.cleanup()


if __name__ == "__main__":
    main()

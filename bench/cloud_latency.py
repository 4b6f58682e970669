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
import json
import os
import subprocess
import threading
import time
import urllib.request

from latency_support import Home, parse_args, print_timings, start_prepared_agent, wait_for

ACCOUNT = {"nimboId": "N-1", "apiKey": "key-1", "apiSecret": "secret-1", "agentId": "agent-1",
           "accessToken": "token-1", "feather": "feather-1", "email": "alice@example.org",
           "firstName": "Alice", "lastName": "Liddell", "allowedSkypeAccounts": ["alice"]}


def main():
    args = parse_args()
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

        lines = []  # (time, line)
        lock = threading.Lock()

        def on_line(t, line):
            with lock:
                lines.append((t, line))

        agent = start_prepared_agent(home, args.messages, on_line)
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
        print_timings("agent's event to item stored (its 201 logged)", event)
        print_timings("ctl command start to item listed by nimbo-sim", total)
        agent.get("/bye")
        agent.wait_exit(10)
    finally:
        if nimbo:
            nimbo.terminate()
            nimbo.wait(10)
        home.cleanup()


if __name__ == "__main__":
    main()

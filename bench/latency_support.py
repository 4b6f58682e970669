"""What the latency benchmarks share: their command line, an agent on a prepared account whose
log lines arrive time-stamped, and the summary line of a set of timings."""
import argparse
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from search_http import cpu_seconds  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import agenthelpers  # noqa: E402
from agenthelpers import Agent, Home, wait_for  # noqa: E402,F401


def parse_args(more=None):
    """--bin, --messages and --runs (and what more(parser) adds); points the e2e helpers at the
    programs in --bin."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--messages", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=50)
    if more:
        more(parser)
    args = parser.parse_args()
    os.environ["PLOVIK_BIN"] = os.path.abspath(args.bin)
    agenthelpers.BIN = os.environ["PLOVIK_BIN"]
    agenthelpers.AGENT = os.path.join(agenthelpers.BIN, "plovik-agent")
    agenthelpers.SKYPE_SIM = os.path.join(agenthelpers.BIN, "skype-sim")
    return args


def start_prepared_agent(home, messages, on_line):
    """Makes alice's account of `messages` messages, runs the client and the agent in visible mode
    (each log line handed to on_line(time, line) as it arrives) and waits for the cache."""
    home.sim("signin", "alice", "Alice Liddell")
    home.sim("populate", "alice", "--messages", str(messages))
    home.sim("allow", "Plovik Chat Search")
    home.start_sim()
    agent = Agent(home, args=("visible",))

    def read_lines():
        for raw in agent.proc.stdout:
            on_line(time.perf_counter(), raw.decode("utf-8", "replace").rstrip("\n"))

    threading.Thread(target=read_lines, daemon=True).start()
    attached = lambda: json.loads(agent.get("/skype/status")[2])["attachStatus"] == "Success"
    assert wait_for(attached, 30)
    agent.get("/prepare")
    assert wait_for(lambda: "Prepared" in home.log_lines(), 600)
    assert wait_for(attached, 60)
    return agent


def wait_until_idle(pid, quiet_seconds=2.0, timeout=600):
    """Waits until the process has used under a tenth of a processor over quiet_seconds (after a
    build the agent still saves its index and reads it back)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = cpu_seconds(pid)
        time.sleep(quiet_seconds)
        if cpu_seconds(pid) - before < quiet_seconds / 10:
            return True
    return False


def print_timings(name, values):
    q = statistics.quantiles(values, n=20)
    print("%s: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d runs)"
          % (name, statistics.median(values), q[18], max(values), len(values)))

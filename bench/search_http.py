#!/usr/bin/env python3
"""The message search as the browser page sees it: HTTP round trips to a running agent on a
cached account of a million messages, against the sqlite3 shell running the same statements.

  search_http.py [--bin DIR] [--work DIR] [--messages N] [--word W] [--repeat N] [--no-client]

(a) a search for a common word returning the first page of 20 and its count;
(b) the same search with "size" 0, returning every match, with the agent's peak memory.

The client stand-in runs and the agent is attached to it (as on a user's desktop), so every item
gets its author and co-authors looked up; --no-client measures without it. The sqlite3 shell gets
the count statement and the row statement the agent itself logged for the search (values
inlined), in -json mode with its output thrown away. Each figure is the median of --repeat runs
after one warm-up; the database file is in the page cache for both sides.

Peak memory: before each run of (b) a fresh agent is started and warmed up with one page-of-20
search; its peak resident size is reset (clear_refs 5) so that VmHWM equals the resident size at
rest, and the figure reported is VmHWM after the search minus VmHWM at rest.

--work DIR keeps the generated account in DIR and reuses it on the next run.

The agent runs with PLOVIK_SEARCH_INDEX=off, so that it answers with the statements the shell
runs; search_index_http.py measures the search index.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ACCOUNT = "alice"
APP_NAME = "Plovik Chat Search"
ROUTE = "/skype/message/search.json"
COUNT_PREFIX = ("select count(messages.id) from Messages left outer join conversations on "
                "messages.convo_id = conversations.id where ")


def wait_for(pred, timeout, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=b"", accept_encoding=None):
    """One request on a fresh connection; returns (status, body, seconds to the last byte)."""
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        head = ("%s %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\nConnection: close\r\n" % (method, path, len(body)))
        if accept_encoding:
            head += "Accept-Encoding: %s\r\n" % accept_encoding
        head += "\r\n"
        s.sendall(head.encode() + body)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    elapsed = time.perf_counter() - started
    reply = b"".join(chunks)
    end = reply.index(b"\r\n\r\n")
    head = reply[:end]
    status = int(head.split(b" ", 2)[1])
    body = reply[end + 4:]
    if re.search(rb"\r\ntransfer-encoding:\s*chunked", head, re.I):
        body = unchunked(body)
    return status, body, elapsed


def unchunked(data):
    """The body of a reply sent in chunks (long answers are sent as they are written)."""
    parts, pos = [], 0
    while True:
        line_end = data.index(b"\r\n", pos)
        size = int(data[pos:line_end].split(b";")[0], 16)
        if size == 0:
            return b"".join(parts)
        parts.append(data[line_end + 2:line_end + 2 + size])
        pos = line_end + 2 + size + 2


def cpu_seconds(pid):
    """User plus system CPU time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/%d/status" % (key, pid))


class Setup:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.sim_program = os.path.join(self.bin, "skype-sim")
        self.agent_program = os.path.join(self.bin, "plovik-agent")
        for program in (self.sim_program, self.agent_program):
            if not os.access(program, os.X_OK):
                sys.exit("%s is missing: build the plovik-agent and skype-sim targets" % program)
        if not shutil.which("sqlite3"):
            sys.exit("the sqlite3 command-line program is not on PATH")
        self.keep = args.work is not None
        self.root = os.path.abspath(args.work) if self.keep else tempfile.mkdtemp(
            prefix="plovik-bench-http-")
        self.appdata = os.path.join(self.root, "appdata")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(os.path.join(self.appdata, "Skype"), exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.cache_db = os.path.join(self.appdata, "PlovikChatSearch", "cache", ACCOUNT,
                                     "main.db")
        self.log = os.path.join(self.appdata, "PlovikChatSearch", "sync.log")
        self.sim = None
        self.search_index = False  # agents started from now on use the search index

    def env(self, port=None):
        env = dict(os.environ, APPDATA=self.appdata, XDG_RUNTIME_DIR=self.runtime,
                   HOME=self.root, PLOVIK_SKYPE_CLIENT=self.sim_program)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME"):
            env.pop(name, None)
        if port is not None:
            env["PLOVIK_HTTP_PORT"] = str(port)
        if self.search_index:
            env.pop("PLOVIK_SEARCH_INDEX", None)
        else:
            env["PLOVIK_SEARCH_INDEX"] = "off"
        return env

    def ctl(self, *args):
        return subprocess.run([self.sim_program, "ctl", "--data", self.appdata, *args],
                              env=self.env(), check=True, capture_output=True,
                              text=True).stdout

    def make_account(self, messages):
        marker = os.path.join(self.root, "populated-%d" % messages)
        if os.path.exists(marker) and os.path.exists(self.cache_db):
            print("reusing the account in %s" % self.root)
            return
        shutil.rmtree(os.path.join(self.appdata, "Skype", ACCOUNT), ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.cache_db), ignore_errors=True)
        self.ctl("signin", ACCOUNT, "Alice Example")
        self.ctl("allow", APP_NAME)
        started = time.time()
        print(self.ctl("populate", ACCOUNT, "--messages", str(messages), "--chats", "2000",
                       "--contacts", "500").strip())
        shutil.copytree(os.path.join(self.appdata, "Skype", ACCOUNT),
                        os.path.dirname(self.cache_db))
        open(marker, "w").close()
        print("account made and cached in %.1f s" % (time.time() - started))

    def start_client(self):
        sock = os.path.join(self.appdata, "Skype", "api.sock")
        self.sim = subprocess.Popen([self.sim_program, "--data", self.appdata], env=self.env(),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(sock), 10):
            raise RuntimeError("skype-sim did not come up")

    def cleanup(self):
        if self.sim and self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


class Agent:
    def __init__(self, setup, attach, accept_encoding=None):
        self.accept_encoding = accept_encoding
        self.port = free_port()
        self.proc = subprocess.Popen([setup.agent_program], env=setup.env(self.port),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(self.listening, 15):
            self.stop()
            raise RuntimeError("the agent did not start listening")
        if attach and not wait_for(
                lambda: http(self.port, "GET", "/skype/attachstatus")[1] == b"Success", 15):
            self.stop()
            raise RuntimeError("the agent did not attach to the client")

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def search(self, request, plain=False):
        """Returns (answer, seconds of the round trip, CPU seconds the agent spent). A plain
        search leaves out the Accept-Encoding header."""
        cpu = cpu_seconds(self.proc.pid)
        status, body, seconds = http(self.port, "POST", ROUTE, json.dumps(request).encode(),
                                     None if plain else self.accept_encoding)
        cpu = cpu_seconds(self.proc.pid) - cpu
        if status != 200:
            raise RuntimeError("search %s: %d %s" % (request, status, body[:200]))
        return body, seconds, cpu

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def peak_kb(self):
        return proc_status_kb(self.proc.pid, "VmHWM")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


def statements_of_last_search(log_path):
    """The condition and the row statement the agent logged for its last search."""
    with open(log_path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").split("\r\n")
    rows = max(i for i, l in enumerate(lines) if l.startswith("select messages.id"))
    condition = max(i for i, l in enumerate(lines[:rows]) if l.startswith("(1=1"))
    return COUNT_PREFIX + lines[condition], lines[rows]


def shell_seconds(db, count_sql, rows_sql):
    """Runs the two statements in the sqlite3 shell; returns (seconds, CPU seconds)."""
    started = time.perf_counter()
    shell = subprocess.Popen(["sqlite3", "-json", db, count_sql + "; " + rows_sql + ";"],
                             stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(shell.pid, 0)
    shell.returncode = os.waitstatus_to_exitcode(status)
    if shell.returncode != 0:
        raise RuntimeError("sqlite3 failed with %d" % shell.returncode)
    return time.perf_counter() - started, usage.ru_utime + usage.ru_stime


def answer_shape(body):
    """(items, count) of an answer, without parsing hundreds of megabytes."""
    items = body.count(b'"datePublishedTimeStamp"')
    count = int(re.search(rb'"count"\s*:\s*(\d+)\s*}\s*$', body).group(1))
    return items, count


def median(runs, index):
    return statistics.median(run[index] for run in runs)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("PLOVIK_BIN") or
                        os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--work", help="folder that keeps the generated account between runs")
    parser.add_argument("--messages", type=int, default=1000000)
    parser.add_argument("--word", default="the")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--no-client", action="store_true")
    parser.add_argument("--accept-encoding",
                        help="send this Accept-Encoding header in the measured runs, as a "
                             "browser does (sizes and checks come from the plain warm-up run)")
    args = parser.parse_args()

    setup = Setup(args)
    agents = []
    try:
        setup.make_account(args.messages)
        attach = not args.no_client
        if attach:
            setup.start_client()
        page = {"skypeId": ACCOUNT, "text": args.word, "size": 20}
        everything = {"skypeId": ACCOUNT, "text": args.word, "size": 0}

        def start_agent():
            agent = Agent(setup, attach, args.accept_encoding)
            agents.append(agent)
            return agent

        # (a) first page of 20 and the count, on one agent. Runs: (agent s, agent CPU s,
        # sqlite3 s, sqlite3 CPU s).
        agent = start_agent()
        body, _, _ = agent.search(page, plain=True)
        count_sql, rows_sql = statements_of_last_search(setup.log)
        shell_seconds(setup.cache_db, count_sql, rows_sql)
        page_items, page_count = answer_shape(body)
        page_size = len(body)
        a_runs = []
        for _ in range(args.repeat):
            body, seconds, cpu = agent.search(page)
            a_runs.append((seconds, cpu) + shell_seconds(setup.cache_db, count_sql, rows_sql))
        page_wire = len(body)
        agent.stop()

        # (b) every match; a fresh agent per run so that each peak starts from rest. Runs as in
        # (a), then the peak increase and the resident size at rest, in bytes.
        b_runs = []
        all_items = all_count = all_size = all_wire = 0
        for run in range(args.repeat + 1):
            agent = start_agent()
            agent.search(page)
            agent.reset_peak()
            rest = agent.peak_kb()
            body, seconds, cpu = agent.search(everything, plain=run == 0)
            peak = agent.peak_kb()
            agent.stop()
            if run == 0:
                count_sql, rows_sql = statements_of_last_search(setup.log)
                shell_seconds(setup.cache_db, count_sql, rows_sql)
                all_items, all_count = answer_shape(body)
                all_size = len(body)
                del body
                continue
            all_wire = len(body)
            del body
            b_runs.append((seconds, cpu) + shell_seconds(setup.cache_db, count_sql, rows_sql) +
                          ((peak - rest) * 1024, rest * 1024))

        mib = 1024.0 * 1024.0
        print()
        print("search for %r on %d messages, client %s%s, median of %d runs" % (
            args.word, args.messages, "attached" if attach else "not running",
            ", Accept-Encoding: " + args.accept_encoding if args.accept_encoding else "",
            args.repeat))
        print("%-15s %7s %7s %8s | %8s %8s %6s | %8s %8s %6s | %5s | %8s %7s" % (
            "search", "items", "count", "ans MiB", "agent s", "sqlite3", "ratio", "agent", "sqlite3",
            "ratio", "goal", "peak+MiB", "peak/a"))
        print("%-15s %7s %7s %8s | %26s | %26s |" % ("", "", "", "", "wall-clock seconds",
                                                     "CPU seconds"))
        rows = [("(a) page of 20", a_runs, page_items, page_count, page_size, "1.5", None),
                ("(b) size 0", b_runs, all_items, all_count, all_size, "3", median(b_runs, 4))]
        ratios = {}
        for name, runs, items, count, size, goal, peak in rows:
            wall = median(runs, 0) / median(runs, 2)
            cpu = median(runs, 1) / max(median(runs, 3), 1e-9)
            ratios[name] = wall
            print("%-15s %7d %7d %8.2f | %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f | %5s | %8s %7s" % (
                name, items, count, size / mib, median(runs, 0), median(runs, 2), wall, median(runs, 1),
                median(runs, 3), cpu, goal, "-" if peak is None else "%.1f" % (peak / mib),
                "-" if peak is None else "%.2f" % (peak / size)))
        print("peak+ = VmHWM during the search minus VmHWM at rest (%.1f MiB); goal under 4 x "
              "the answer" % (median(b_runs, 5) / mib))
        if args.accept_encoding:
            print("on the wire: a %.3f MiB, b %.2f MiB" % (page_wire / mib,
                                                                      all_wire / mib))
        for name, runs in (("a", a_runs), ("b", b_runs)):
            print("runs %s: agent s %s; sqlite3 s %s" % (
                name, " ".join("%.3f" % r[0] for r in runs),
                " ".join("%.3f" % r[2] for r in runs)))
        print("runs b: peak+ MiB %s" % " ".join("%.1f" % (r[4] / mib) for r in b_runs))
        missed = [what for what, ok in (
            ("(a) ratio", ratios["(a) page of 20"] <= 1.5),
            ("(b) ratio", ratios["(b) size 0"] <= 3),
            ("(b) memory", median(b_runs, 4) < 4 * all_size)) if not ok]
        print("goals missed: " + (", ".join(missed) if missed else "none"))
        return 0
    finally:
        for agent in agents:
            agent.stop()
        setup.cleanup()


if __name__ == "__main__":
    sys.exit(main())

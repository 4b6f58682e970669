"""Starts the built programs in throw-away homes and talks to them over HTTP."""
import errno
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("PLOVIK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")
AGENT = os.path.join(BIN, "plovik-agent")
SKYPE_SIM = os.path.join(BIN, "skype-sim")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def has_ipv6_loopback():
    """Whether this machine has the IPv6 loopback address ::1."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError as e:
        if e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
            return False
        raise


def listeners(port):
    """The local addresses that listen on TCP port, as `ss -ltn` shows them, in order."""
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return sorted(line.split()[3] for line in out.splitlines())


def wait_for(pred, timeout=10.0, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Home:
    """A temporary APPDATA (with an empty Skype folder unless told otherwise)."""

    def __init__(self, with_skype_folder=True):
        self.root = tempfile.mkdtemp(prefix="plovik-e2e-")
        self.appdata = os.path.join(self.root, "appdata")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.appdata)
        os.makedirs(self.runtime, mode=0o700)
        if with_skype_folder:
            os.makedirs(os.path.join(self.appdata, "Skype"))
        self.agent_folder = os.path.join(self.appdata, "PlovikChatSearch")
        self.sim_processes = []
        # The desktop's browser opener as the agent finds it on PATH: a stand-in that notes the
        # addresses it is given (opened_urls), so that no test starts a real browser.
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.opened = os.path.join(self.root, "opened.txt")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened)
        os.chmod(opener, 0o755)

    def path(self, *parts):
        return os.path.join(self.appdata, *parts)

    def env(self, client=SKYPE_SIM, port=None):
        env = dict(os.environ)
        env["APPDATA"] = self.appdata
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["HOME"] = self.root
        env["PATH"] = self.bin + os.pathsep + env.get("PATH", "")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XDG_DATA_HOME", None)
        # nimbo-sim runs on this machine: no proxy of the environment stands between.
        for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(proxy, None)
        if client is None:
            env["PLOVIK_SKYPE_CLIENT"] = os.path.join(self.root, "no-such-client")
        else:
            env["PLOVIK_SKYPE_CLIENT"] = client
        if port is not None:
            env["PLOVIK_HTTP_PORT"] = str(port)
        return env

    def opened_urls(self):
        """The addresses the agent asked the desktop to open, in order."""
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def read(self, *parts, mode="r"):
        with open(self.path(*parts), mode) as f:
            return f.read()

    def log_lines(self):
        data = self.read("PlovikChatSearch", "sync.log", mode="rb")
        return data.decode("utf-8", "replace").split("\r\n")[:-1]

    def sim(self, *args, check=True):
        """Runs `skype-sim ctl` for this home and returns its standard output."""
        out = subprocess.run([SKYPE_SIM, "ctl", "--data", self.appdata, *args],
                             env=self.env(), capture_output=True, text=True, timeout=60)
        if check and out.returncode != 0:
            raise RuntimeError("skype-sim ctl %s failed: %s" % (args, out.stderr))
        return out.stdout

    def start_sim(self):
        p = subprocess.Popen([SKYPE_SIM, "--data", self.appdata], env=self.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sim_processes.append(p)
        sock = self.path("Skype", "api.sock")
        if not wait_for(lambda: os.path.exists(sock), 10):
            raise RuntimeError("skype-sim did not come up")
        return p

    def cleanup(self):
        for p in self.sim_processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        pid_file = self.path("Skype", "skype-sim.pid")
        if os.path.exists(pid_file):
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read().strip()), signal.SIGKILL)
            except (ValueError, OSError):
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class Agent:
    """The agent's program in home; timings, when given, is the text of PLOVIK_TIMINGS (intervals
    in milliseconds by name, for tests that would otherwise wait out the agent's own); env adds
    to or replaces the home's environment; port is a free one unless given."""

    def __init__(self, home, args=(), client=SKYPE_SIM, wait=True, timings=None, env=None,
                 port=None):
        self.home = home
        self.port = port or free_port()
        env = {**home.env(client, self.port), **(env or {})}
        if timings:
            env["PLOVIK_TIMINGS"] = timings
        self.proc = subprocess.Popen([AGENT, *args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if wait and not wait_for(self.listening, 15):
            self.stop()
            raise RuntimeError("agent did not start listening")

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def request(self, method, path, body=None, headers=None, host=None, timeout=60,
                address="127.0.0.1"):
        conn = http.client.HTTPConnection(address, self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_host=host is not None,
                            skip_accept_encoding=True)
            if host is not None:
                conn.putheader("Host", host)
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            data = body.encode("utf-8") if isinstance(body, str) else body
            if data is not None:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders()
            if data is not None:
                conn.send(data)
            r = conn.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post_json(self, path, obj, **kw):
        return self.request("POST", path, body=json.dumps(obj), **kw)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self, how, timeout=10):
        """Ends the agent the way a user or the system does: "/bye", or a signal by name
        ("SIGTERM" as at a log-out, "SIGHUP", "SIGINT", "SIGKILL" as at a crash). Returns the
        exit status, None when the agent is still running after timeout seconds."""
        if how == "/bye":
            self.get("/bye")
        else:
            self.proc.send_signal(getattr(signal, how))
        return self.wait_exit(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()

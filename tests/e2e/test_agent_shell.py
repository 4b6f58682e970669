"""The agent as a user starts it: start-up lines, the shell's routes, one instance, goodbye."""
import json
import os
import subprocess
import time
import unittest

from agenthelpers import AGENT, Agent, Home, free_port, wait_for


class StartAndStop(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def test_new_user_start_up_lines_then_goodbye_writes_configuration(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        lines = self.home.log_lines()
        self.assertEqual(lines[:3], ["MAV Agent 3.0.40", "ParamCount = 0", "Going invisible"])
        for expected in ["Loading configuration", "Getting locale...", "Configuration complete.",
                         "Connecting to Skype object", "Skype is not running ",
                         "Starting HTTP server"]:
            self.assertIn(expected, lines)
        self.assertLess(lines.index("Loading configuration"), lines.index("Connecting to Skype object"))
        self.assertLess(lines.index("Connecting to Skype object"), lines.index("Starting HTTP server"))
        self.assertFalse(any(l.startswith("Deleting log file: ") for l in lines))

        status, headers, body = agent.get("/bye")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"result": True, "message": "OK SHUTTING DOWN"})
        self.assertEqual(headers.get("access-control-allow-origin"), "*")
        self.assertEqual(headers.get("content-type"), "application/json")
        started = time.time()
        self.assertEqual(agent.wait_exit(3), 0)
        self.assertLess(time.time() - started, 2.5)

        raw = self.home.read("PlovikChatSearch", "config.json", mode="rb")
        self.assertTrue(raw.endswith(b"}\r\n"))
        config = json.loads(raw)
        self.assertEqual(config["installationFolder"], self.home.agent_folder + "/")
        self.assertEqual(config["appInstallationFolder"], "")
        self.assertEqual(config["importParcelSize"], 100)
        self.assertNotIn("prepared", config)
        self.assertNotIn("credentials", config)
        self.assertIn("Config saved.", self.home.log_lines())

    def test_second_run_deletes_the_previous_log_and_keeps_settings(self):
        os.makedirs(self.home.agent_folder)
        with open(os.path.join(self.home.agent_folder, "config.json"), "w") as f:
            json.dump({"prepared": "true", "importParcelSize": 7,
                       "credentials": {"apiSecret": "s3cret", "accessToken": "t0ken",
                                       "apiKey": "key"}}, f)
        with open(os.path.join(self.home.agent_folder, "sync.log"), "w") as f:
            f.write("old run\r\n")
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        lines = self.home.log_lines()
        self.assertEqual(lines[0], "MAV Agent 3.0.40")
        self.assertNotIn("old run", lines)
        log_text = "\n".join(lines)
        self.assertNotIn("s3cret", log_text)
        self.assertNotIn("t0ken", log_text)
        _, _, view = agent.get("/log")
        self.assertTrue(view.decode().startswith("Deleting log file: "))
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(3), 0)
        config = json.loads(self.home.read("PlovikChatSearch", "config.json"))
        self.assertEqual(config["prepared"], "true")
        self.assertEqual(config["importParcelSize"], 7)
        self.assertEqual(config["credentials"]["apiSecret"], "s3cret")

    def test_broken_configuration_is_kept_aside_and_defaults_apply(self):
        os.makedirs(self.home.agent_folder)
        path = os.path.join(self.home.agent_folder, "config.json")
        with open(path, "w") as f:
            f.write('{"importParcelSize": 5, ')
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(3), 0)
        with open(path + ".bad") as f:
            self.assertEqual(f.read(), '{"importParcelSize": 5, ')
        with open(path) as f:
            config = json.load(f)
        self.assertEqual(config["importParcelSize"], 100)
        self.assertEqual(config["installationFolder"], self.home.agent_folder + "/")

    def test_second_instance_ends_at_once_and_leaves_the_first_alone(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        before = self.home.read("PlovikChatSearch", "sync.log", mode="rb")
        second = Agent(self.home, wait=False)
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(15), 0)
        # It only asks the first one to show itself (see test_desktop) and says so.
        self.assertIn(b"already running", second.proc.stdout.read())
        # Nothing the first instance logs afterwards may come from the second one.
        after = self.home.read("PlovikChatSearch", "sync.log", mode="rb")
        self.assertEqual(after[:len(before)], before)
        self.assertNotIn(b"ParamCount", after[len(before):])
        self.assertTrue(agent.listening())

    def test_without_client_program_the_agent_says_so_and_fails_at_once(self):
        ended = subprocess.run([AGENT], env=self.home.env(client=None, port=free_port()),
                               capture_output=True, timeout=30)
        self.assertEqual(ended.returncode, 1)
        self.assertEqual(ended.stderr, b"Skype is not installed\n")
        self.assertEqual(ended.stdout, b"")
        self.assertEqual(self.home.log_lines(), ["MAV Agent 3.0.40", "ParamCount = 0",
                                                 "Going invisible", "Skype is not installed"])
        self.assertFalse(os.path.exists(os.path.join(self.home.agent_folder, "config.json")))

    def test_visible_in_any_case_mirrors_the_log_and_dashed_arguments_do_nothing(self):
        agent = Agent(self.home, args=["VISIBLE", "-start", "/visible"])
        self.addCleanup(agent.stop)
        lines = self.home.log_lines()
        self.assertEqual(lines[1], "ParamCount = 3")
        self.assertEqual(lines[2], "Visible mode")
        agent.get("/bye")
        self.assertEqual(agent.wait_exit(3), 0)
        out = agent.proc.stdout.read().decode()
        self.assertIn("MAV Agent 3.0.40\n", out)
        self.assertIn("HTTP request /bye\n", out)


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.agent = Agent(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()

    def test_unknown_paths_and_letter_case(self):
        for path in ["/nothing", "/LOG", "/Bye", "/skype/message/search"]:
            status, headers, body = self.agent.get(path)
            self.assertEqual((status, body), (400, ("Unknown command " + path).encode()), path)
            self.assertNotIn("access-control-allow-origin", headers)

    def test_backup_route_answers_empty(self):
        status, headers, body = self.agent.get("/action/backup")
        self.assertEqual((status, body), (200, b""))
        self.assertNotIn("access-control-allow-origin", headers)

    def test_deprecated_close_all(self):
        expected = b'{success: false, reason: "This function is deprecated"}'
        status, headers, body = self.agent.get("/db/closeall")
        self.assertEqual((status, body), (200, expected))
        self.assertEqual(headers["access-control-allow-origin"], "*")
        status, _, body = self.agent.get("/db/closeall.jsonp?callback=cb")
        self.assertEqual(body, b"cb(" + expected + b");")
        status, _, body = self.agent.get("/db/closeall.jsonp")
        self.assertEqual(body, b"mCallback(" + expected + b");")
        status, _, body = self.agent.get("/db/closeall?callback=cb")
        self.assertEqual(body, expected)

    def test_callback_names_are_checked(self):
        status, _, body = self.agent.get("/db/closeall.jsonp?CALLBACK=jQuery_1.x%5B0%5D$")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"jQuery_1.x[0]$("))
        for bad in ["alert(1)//", "a%3Bb", "x%20y", "%3Cscript%3E"]:
            status, _, body = self.agent.get("/log.jsonp?callback=" + bad)
            self.assertEqual((status, body), (400, b"Invalid callback name"), bad)

    def test_log_routes(self):
        status, headers, body = self.agent.get("/log")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        text = body.decode()
        self.assertTrue(text.startswith("MAV Agent 3.0.40<br />ParamCount = 0<br />"))
        self.assertTrue(text.endswith("HTTP request /log<br />"))
        status, _, body = self.agent.get("/log.jsonp?callback=show")
        text = body.decode()
        self.assertTrue(text.startswith('show({"text":"MAV Agent 3.0.40&lt;br /&gt;'))
        self.assertTrue(text.endswith('"});'))
        payload = json.loads(text[len("show("):-2])
        self.assertIn("HTTP request /log.jsonp&lt;br /&gt;", payload["text"])

    def test_preflight_for_every_other_method(self):
        status, headers, body = self.agent.request("FOO", "/x")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(headers["access-control-allow-methods"], "GET,OPTIONS,POST,PUT")
        for method in ["OPTIONS", "PUT", "DELETE", "PATCH", "TRACE"]:
            status, headers, body = self.agent.request(
                method, "/anything/at/all",
                headers={"Access-Control-Request-Headers": "content-type,x-a"})
            self.assertEqual((status, body), (200, b"OK"), method)
            self.assertEqual(headers["access-control-allow-origin"], "*")
            self.assertEqual(headers["access-control-allow-methods"], "GET,OPTIONS,POST,PUT")
            self.assertEqual(headers["access-control-allow-headers"], "content-type,x-a")

    def test_host_header_check(self):
        for host in ["localhost", "localhost:8028", "127.0.0.1:8028", "[::1]:8028",
                     "app.localhost", "LOCALHOST"]:
            status, _, _ = self.agent.get("/db/closeall", host=host)
            self.assertEqual(status, 200, host)
        for host in ["evil.example", "localhost.evil.example", "127.0.0.2", "[::2]", "10.0.0.1"]:
            status, _, body = self.agent.get("/db/closeall", host=host)
            self.assertEqual((status, body), (403, b"Host not allowed"), host)

    def test_oversized_body_is_refused(self):
        status, _, _ = self.agent.request(
            "POST", "/db/closeall", headers={"Content-Length": str(64 * 1024 * 1024 + 1)})
        self.assertEqual(status, 413)

    def test_connection_lines_precede_each_request(self):
        self.agent.get("/db/closeall?marker=1")
        lines = self.home.log_lines()
        i = len(lines) - 1 - lines[::-1].index("HTTP request /db/closeall")
        self.assertEqual(lines[i - 1], "Client connected")


if __name__ == "__main__":
    unittest.main()

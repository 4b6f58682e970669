"""Chat actions of the agent against the chat client stand-in: new chat, open conversation,
call support, the support chat with the log, contact authorisation, and a client that is not
running yet."""
import os
import sqlite3
import unittest

from agenthelpers import Agent, Home, wait_for

APP = "Plovik Chat Search"
BOB_CHAT = "#alice/$bob;00112233aabbccdd"
BAND_CHAT = "#dave/$00aa00aa00aa00aa"  # a group chat: one "/" in its name


class ChatActions(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        sim = self.home.sim
        sim("signin", "alice", "Alice Liddell")
        sim("contact", "bob", "Bob Brown")
        sim("contact", "carol", "Carol King")
        sim("contact", "plovik.support", "Plovik Support")
        sim("chat", BOB_CHAT, "bob")
        sim("chat", BAND_CHAT, "--topic", "Band", "dave", "carol")
        sim("allow", APP)

    def start_agent(self, client_running=True):
        if client_running:
            self.home.start_sim()
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        if client_running:
            self.assertTrue(wait_for(lambda: "Attached to Skype" in self.home.log_lines(), 15))
        return agent

    def actions(self):
        prefix = "[%s] " % APP
        lines = self.home.sim("actions").splitlines()
        self.assertTrue(all(line.startswith(prefix) for line in lines), lines)
        return [line[len(prefix):] for line in lines]

    def wait_for_log(self, line, timeout=15):
        return wait_for(lambda: line in self.home.log_lines(), timeout)

    def lines_after(self, first):
        lines = self.home.log_lines()
        return lines[lines.index(first):]

    def test_new_chat_opens_the_chat_with_bob(self):
        agent = self.start_agent()
        status, headers, body = agent.get("/skype/chat/new/bob")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertTrue(self.wait_for_log("No message to send."))
        self.assertEqual(self.lines_after("Found chat Bob Brown"),
                         ["Found chat Bob Brown", "Opening chat and bringing Skype to front",
                          "No message to send."])
        self.assertEqual(self.actions(), ["OpenWindow " + BOB_CHAT] * 2)

    def test_new_chat_with_a_contact_creates_the_chat(self):
        agent = self.start_agent()
        self.assertEqual(agent.get("/skype/chat/new/carol")[2], b"OK")
        self.assertTrue(self.wait_for_log("No message to send."))
        actions = self.actions()
        self.assertEqual(len(actions), 2, actions)
        self.assertTrue(actions[0].startswith("CreateChatWith carol -> #alice/$carol;"), actions)
        chat = actions[0].split(" -> ", 1)[1]
        self.assertEqual(actions[1], "OpenWindow " + chat)
        self.assertIn(chat + "\tCarol King", self.home.sim("chats").splitlines())
        self.assertIn("Created chat Carol King", self.home.log_lines())

    def test_support_chat_gets_the_activity_log_as_its_first_message(self):
        agent = self.start_agent()
        self.assertEqual(agent.get("/skype/chat/new/plovik.support")[2], b"OK")
        self.assertTrue(self.wait_for_log("Sent."))
        actions = self.actions()
        self.assertEqual(len(actions), 3, actions)
        chat = actions[0].split(" -> ", 1)[1]
        self.assertEqual(actions[0], "CreateChatWith plovik.support -> " + chat)
        self.assertEqual(actions[1], "OpenWindow " + chat)
        self.assertTrue(actions[2].startswith("SendMessage %s: MAV Agent 3.0.40\\n" % chat),
                        actions[2][:200])
        self.assertIn("HTTP request /skype/chat/new/plovik.support\\n", actions[2])
        # The message is the chat's first, in the client's own database.
        db = sqlite3.connect(self.home.path("Skype", "alice", "main.db"))
        try:
            rows = db.execute("select author, body_xml from Messages where chatname = ?",
                              (chat,)).fetchall()
        finally:
            db.close()
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][0], "alice")
        self.assertTrue(rows[0][1].startswith("MAV Agent 3.0.40\n"), rows[0][1][:100])
        self.assertTrue(rows[0][1].endswith("\n"))

    def test_open_conversation_with_a_slash_in_its_name(self):
        agent = self.start_agent()
        # "#" is percent-encoded, as a browser must send it in a path.
        status, _, body = agent.get("/skype/chat/open/%23dave/$00aa00aa00aa00aa")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertTrue(self.wait_for_log("No message to send."))
        self.assertIn("Conversation name: " + BAND_CHAT, self.home.log_lines())
        self.assertIn("Found chat Band", self.home.log_lines())
        self.assertEqual(self.actions(), ["OpenWindow " + BAND_CHAT] * 2)

    def test_unknown_chat_is_only_logged(self):
        agent = self.start_agent()
        self.assertEqual(agent.get("/skype/chat/open/%23nobody/$ffff")[:3:2], (200, b"OK"))
        self.assertTrue(self.wait_for_log("Could not find user or chat"))
        self.assertEqual(self.lines_after("Didn't find chat #nobody/$ffff"),
                         ["Didn't find chat #nobody/$ffff", "Could not find user or chat"])
        self.assertEqual(self.actions(), [])

    def test_call_support_places_the_call(self):
        agent = self.start_agent()
        status, headers, body = agent.get("/skype/call/plovik.support")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(headers["access-control-allow-origin"], "*")
        actions = self.actions()
        self.assertEqual(len(actions), 2, actions)
        self.assertTrue(actions[0].startswith("CreateChatWith plovik.support -> "), actions)
        self.assertEqual(actions[1], "PlaceCall plovik.support")

    def test_only_the_makers_accounts_are_authorised(self):
        self.start_agent()
        # Requests are handled in order: once the last granted one shows, all were seen.
        for handle in ("Plovik.Support", "bob", "plovik.support ", "PLOVIK.KNOWLEDGE",
                       "plovik.support", "plovik.knowledge"):
            out = self.home.sim("authrequest", handle)
            self.assertIn("sent to 1 application(s)", out)
        self.assertTrue(wait_for(
            lambda: "SetIsAuthorized plovik.knowledge true" in self.actions(), 15))
        self.assertEqual(self.actions(), ["SetIsAuthorized plovik.support true",
                                          "SetIsAuthorized plovik.knowledge true"])

    def test_with_the_client_stopped_a_chat_request_starts_it_first(self):
        agent = self.start_agent(client_running=False)
        status, _, body = agent.get("/skype/chat/new/bob", timeout=5)
        self.assertEqual((status, body), (200, b"OK"))
        pid_file = self.home.path("Skype", "skype-sim.pid")
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file), 15), "the client was started")
        self.assertTrue(self.wait_for_log("No message to send.", 45))
        lines = self.home.log_lines()
        self.assertLess(lines.index("Skype started"), lines.index("Found chat Bob Brown"))
        self.assertEqual(self.actions(), ["OpenWindow " + BOB_CHAT] * 2)
        # The agent stayed responsive throughout and is attached now.
        self.assertEqual(agent.get("/skype/attachstatus")[2], b"Success")


if __name__ == "__main__":
    unittest.main()

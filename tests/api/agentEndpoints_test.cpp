// The status, information, lifecycle and search endpoints over real HTTP, with the in-process
// fake chat client.
#include <httplib.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QTimer>
#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "FakeSkype.h"
#include "coreProbe.h"
#include "db/messageDbFixture.h"
#include "endpointFixture.h"
#include "mavSkypeController.h"
#include "ovControllerBases.h"
#include "testSupport.h"

using json = nlohmann::json;

TEST_F(EndpointsTest, InfoOnAFreshStart) {
    auto r = get("/info");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    json info = json::parse(r->body);
    EXPECT_EQ(info["version"], "3.0.40");
    EXPECT_EQ(info["product"], "Plovik Chat Search Agent");
    EXPECT_EQ(info["installationFolder"], home_ / "PlovikChatSearch/");
    EXPECT_EQ(info["dataFolder"], home_ / "PlovikChatSearch/cache/");
    EXPECT_EQ(info["credentials"], nullptr);
    EXPECT_EQ(info["syncing"], true);
    EXPECT_EQ(info["preparing"], false);
    EXPECT_EQ(info["deleting"], false);
    EXPECT_FALSE(info.contains("nimboConnection"));
    EXPECT_FALSE(info.contains("nimboConnectFailCount"));
    EXPECT_FALSE(info.contains("lastError"));
    auto names = info["availableSkypeNames"].get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(info["skypeStatus"], json::parse(R"({"attachStatus": "Success",
        "currentHandle": "alice", "currentName": "Alice Liddell"})"));

    auto p = get("/info.jsonp?callback=cb");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body, "cb(" + r->body + ");");
}

TEST_F(EndpointsTest, StatusTextAndStatusObject) {
    auto t = get("/skype/attachstatus");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->body, "Success");
    EXPECT_FALSE(t->has_header("Access-Control-Allow-Origin"));
    auto s = get("/skype/status.jsonp");
    ASSERT_TRUE(s);
    EXPECT_EQ(
        s->body,
        R"(mCallback({"attachStatus":"Success","currentHandle":"alice","currentName":"Alice Liddell"});)");
}

TEST_F(EndpointsTest, AComponentErrorBecomesTheStatusTextAndTheLastError) {
    fake_->failWith("component gone");
    auto t = get("/skype/attachstatus");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->body, "component gone");
    fake_->failWith("");
    auto r = get("/info");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["lastError"], "component gone");
}

TEST_F(EndpointsTest, HelloRulesAndTheStoredFolder) {
    auto g = get("/hello");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 500);
    EXPECT_EQ(g->body, "Use POST for /hello");
    EXPECT_FALSE(g->has_header("Access-Control-Allow-Origin"));

    auto empty = post("/hello", "{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 500);
    EXPECT_EQ(empty->body, "Missing property \"installationFolder\"");

    auto bad = post("/hello", "{not json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    EXPECT_EQ(bad->body, "Could not parse JSON");

    auto ok = post("/hello", R"({"installationFolder": "C:\\Program Files\\Plovik"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(json::parse(ok->body)["version"], "3.0.40");
    json config = json::parse(readFile(home_ / "PlovikChatSearch/config.json"));
    EXPECT_EQ(config["appInstallationFolder"], "C:\\\\Program Files\\\\Plovik\\\\");
}

// The request that starts a preparation claims it: the next one is refused at once, before the
// hand-off timer has even fired, so no second copy can start inside the first.
TEST_F(EndpointsTest, PrepareIsClaimedByItsRequestAndRefusedUntilItEnds) {
    auto a = get("/prepare");
    auto b = get("/prepare.jsonp");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "OK");
    EXPECT_FALSE(a->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(b->status, 503);
    EXPECT_EQ(b->body, "Still preparing");
    EXPECT_TRUE(json::parse(get("/info")->body)["preparing"].get<bool>());

    ASSERT_TRUE(waitUntil([&] { return !probe().Preparing; }));
    const auto lines = form_->LogViewLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Preparing..."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Prepared"), 1);
    EXPECT_TRUE(probe().preparedValue());
    EXPECT_EQ(json::parse(readFile(home_ / "PlovikChatSearch/config.json"))["prepared"], "true");
    EXPECT_EQ(get("/prepare")->body, "OK");
    ASSERT_TRUE(waitUntil([&] { return !probe().Preparing; }));
}

TEST_F(EndpointsTest, StopThenStartTheClient) {
    auto stop = get("/skype/stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->body, R"({"result": true, "message": "OK"})");
    EXPECT_FALSE(fake_->running());
    auto start = get("/skype/start.jsonp?callback=s");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->body, R"(s({"result": true, "message": "OK"});)");
    EXPECT_EQ(start->get_header_value("Access-Control-Allow-Origin"), "*");
    ASSERT_TRUE(waitUntil([&] { return fake_->running(); }, std::chrono::seconds(5)));
}

TEST_F(EndpointsTest, ByeClosesTheAgentAboutASecondLater) {
    auto r = get("/bye.jsonp");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"(mCallback({"result": true, "message": "OK SHUTTING DOWN"});)");
    // The main thread arms the one-second timer; when it fires the agent closes.
    ASSERT_TRUE(waitUntil([&] { return probe().ByeTimer->isActive(); }, std::chrono::seconds(2)));
    ASSERT_TRUE(waitUntil([&] { return !probe().ByeTimer->isActive(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(client_->Get("/info"));  // the listener is down
    EXPECT_TRUE(fileExists(home_ / "PlovikChatSearch/config.json"));
}

TEST_F(EndpointsTest, SearchRefusals) {
    struct Case {
        const char* body;
        const char* reply;
    };
    const Case cases[] = {
        {"not json", "Could not parse JSON"},
        {R"({"skypeId": "../bob"})", "Invalid skypeId"},
        {R"({"skypeId": ".."})", "Invalid skypeId"},
        {R"({"skypeId": "a\\b"})", "Invalid skypeId"},
        {R"({"skypeId": "alice", "afterDateStr": "yesterday"})",
         "'yesterday' is not a valid date and time"},
    };
    for (const Case& c : cases) {
        auto r = post("/skype/message/search.json", c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 500) << c.body;
        EXPECT_EQ(r->body, c.reply) << c.body;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    }
    EXPECT_FALSE(fileExists(home_ / "bob"));
}

// Every match of a long history is more than the agent holds at once: the answer is sent as it
// is written, and its bytes are those of the answer made whole, on both routes.
TEST_F(EndpointsTest, ALongSearchAnswerIsSentAsItIsWrittenWithTheSameBytes) {
    TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
    addBobChat(cache, 0);
    cache.exec("begin");
    for (unsigned i = 1; i <= 1500; ++i) {
        TestMessage m;
        m.guid = std::vector<unsigned char>{0xcd, static_cast<unsigned char>(i >> 8),
                                            static_cast<unsigned char>(i)};
        m.chatname = "#bob/$alice;1";
        m.convoId = 1;
        m.timestamp = 1000 + i;
        m.author = i % 2 ? "bob" : "alice";
        m.fromDispname = i % 2 ? "Bob" : "Alice";
        m.body = "line " + std::to_string(i) + " " + std::string(900, 'a' + i % 26) + "\n\"end\"";
        cache.addMessage(m);
    }
    cache.exec("commit");

    int64_t count = 0;
    auto whole = probe().skypeController()->SearchMessages("alice", "line", "", 0, 0, 0, 0, count);
    ASSERT_EQ(count, 1500);
    const std::string expected = whole->SearchAnswerJson(count);
    ASSERT_GT(expected.size(), 2u << 20);

    auto r = post("/skype/message/search.json", R"({"skypeId": "alice", "text": "line"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(r->body == expected);  // megabytes: no dump of both on failure
    EXPECT_EQ(r->body.size(), expected.size());

    auto p = get("/skype/message/search.jsonp?callback=show&data=" +
                 httplib::detail::encode_query_param(R"({"skypeId":"alice","text":"line"})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    EXPECT_TRUE(p->body == "show(" + expected + ");");

    // A page is held whole and sent with its length, as before.
    auto page = post("/skype/message/search.json", R"({"skypeId": "alice", "text": "line", "size": 20})");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Transfer-Encoding"), "");
    EXPECT_EQ(json::parse(page->body)["items"].size(), 20u);
    EXPECT_EQ(json::parse(page->body)["count"], 1500);
}

// A browser page can post a text nested a hundred thousand levels deep; whatever member holds
// it, the request is refused as unreadable and the agent goes on.
TEST_F(EndpointsTest, DeeplyNestedRequestJsonIsRefused) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* member : {"text", "skypeId", "people", "afterDateStr"}) {
        auto r = post("/skype/message/search.json", std::string("{\"") + member + "\":" + deep + "}");
        ASSERT_TRUE(r) << member;
        EXPECT_EQ(r->status, 500) << member;
        EXPECT_EQ(r->body, "Could not parse JSON") << member;
    }
    auto hello = post("/hello", "{\"installationFolder\":" + deep + "}");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->body, "Could not parse JSON");
    EXPECT_EQ(get("/info")->status, 200);
}

// Requests a browser marks as coming from another site are refused unless that site is
// allowed; allowed ones get their origin named in the CORS answer. Local programs send none of
// these headers and are served as before.
TEST_F(EndpointsTest, OnlyAllowedSitesMayUseTheAgentFromABrowser) {
    writeFile(home_ / "PlovikChatSearch/config.json",
              R"({"allowedOrigins": ["https://intranet.example:8443"]})");
    form_->LoadConfig();
    const std::string own = "http://127.0.0.1:" + std::to_string(port_);
    struct Case {
        httplib::Headers headers;
        int status;
        std::string allowOrigin;  // expected Access-Control-Allow-Origin
    } cases[] = {
        {{}, 200, "*"},
        {{{"Origin", "https://www.plovik.example"}}, 200, "https://www.plovik.example"},
        {{{"Origin", own}}, 200, own},
        {{{"Origin", "https://intranet.example:8443"}}, 200, "https://intranet.example:8443"},
        {{{"Origin", "https://evil.example"}}, 403, ""},
        {{{"Origin", "null"}}, 403, ""},
        {{{"Referer", "https://evil.example/page"}}, 403, ""},
        {{{"Referer", "https://www.plovik.example/app"}, {"Sec-Fetch-Site", "cross-site"}}, 200, "*"},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
        {{{"Sec-Fetch-Site", "same-origin"}}, 200, "*"},
        {{{"Sec-Fetch-Site", "none"}}, 200, "*"},
        {{{"Sec-Fetch-Site", "same-site"}}, 403, ""},
        {{{"Sec-Fetch-Site", "unheard-of"}}, 403, ""},
    };
    for (const auto& c : cases) {
        auto r = request([&](httplib::Client& cl) { return cl.Get("/info", c.headers); });
        ASSERT_TRUE(r);
        const std::string what = c.headers.empty() ? "no headers" : c.headers.begin()->second;
        EXPECT_EQ(r->status, c.status) << what;
        if (c.status == 403) {
            EXPECT_EQ(r->body, "Origin not allowed") << what;
        } else {
            EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.allowOrigin) << what;
            EXPECT_EQ(r->get_header_value("Vary"), "Origin") << what;
        }
    }
    // A pre-flight from an allowed site may reach the agent on the private network.
    auto pre = request([](httplib::Client& cl) {
        return cl.Options("/skype/message/search.json",
                          {{"Origin", "https://www.plovik.example"},
                           {"Access-Control-Request-Private-Network", "true"}});
    });
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "https://www.plovik.example");
    auto foreign = request([](httplib::Client& cl) {
        return cl.Options("/info", {{"Origin", "https://evil.example"},
                                    {"Access-Control-Request-Private-Network", "true"}});
    });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Private-Network"));
    // The setting survives the agent's own saves.
    form_->SaveConfig();
    EXPECT_EQ(json::parse(readFile(home_ / "PlovikChatSearch/config.json"))["allowedOrigins"],
              json::array({"https://intranet.example:8443"}));
}

// Values from outside are cut before they reach the log or an error reply, and the log view
// keeps a bounded tail, whatever is sent.
TEST_F(EndpointsTest, LoggedAndEchoedValuesAreBounded) {
    const std::string huge(1 << 20, 'z');
    auto r = post("/skype/message/search.json", R"({"skypeId":"alice","text":")" + huge + "\"}");
    ASSERT_TRUE(r);
    auto bad = post("/skype/message/search.json",
                    R"({"skypeId":"alice","afterDateStr":")" + std::string(100000, '9') + "\"}");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    EXPECT_LT(bad->body.size(), 300u);
    EXPECT_NE(bad->body.find("is not a valid date and time"), std::string::npos);

    for (const std::string& line : form_->LogViewLines())
        EXPECT_LE(line.size(), MAX_LOG_LINE_BYTES + 40);
    EXPECT_LT(std::filesystem::file_size(home_ / "PlovikChatSearch/sync.log"), 200000u);

    for (size_t i = 0; i < MAX_LOG_VIEW_LINES + 100; ++i)
        form_->LogStr("line " + std::to_string(i));
    const auto lines = form_->LogViewLines();
    EXPECT_EQ(lines.size(), MAX_LOG_VIEW_LINES);
    EXPECT_EQ(lines.back(), "line " + std::to_string(MAX_LOG_VIEW_LINES + 99));
}

// A NUL would cut the LIKE pattern short and match far too much; a people filter of thousands
// of names is refused before anything is built for it.
TEST_F(EndpointsTest, SearchTextsWithNulAndEndlessPeopleListsAreRefused) {
    auto nul = post("/skype/message/search.json", R"({"skypeId":"alice","text":"a\u0000zzz"})");
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->status, 500);
    EXPECT_EQ(nul->body, "Search texts must not contain NUL characters");

    std::string people;
    for (int i = 0; i < 1000000; ++i)
        people += "a,";
    auto many = post("/skype/message/search.json",
                     R"({"skypeId":"alice","people":")" + people + "\"}");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->status, 500);
    EXPECT_EQ(many->body, "Too many names in people (at most 50)");
}

// A save that cannot be written whole keeps the previous file and says so.
TEST_F(EndpointsTest, FailedSaveKeepsThePreviousConfiguration) {
    form_->SaveConfig();
    const std::string path = home_ / "PlovikChatSearch/config.json";
    const std::string before = readFile(path);
    ASSERT_FALSE(before.empty());
    probe().setInstallationFolder(std::string(100000, 'x'));  // a file larger than the limit below
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    tiny.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    form_->SaveConfig();
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(readFile(path), before);
    const auto lines = form_->LogViewLines();
    EXPECT_NE(std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return l.rfind("SaveConfig(): ", 0) == 0; }),
              lines.rend());
    EXPECT_NE(lines.back(), "Config saved.");
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "PlovikChatSearch"))
        EXPECT_EQ(entry.path().filename().string().find("config.json."), std::string::npos)
            << "left behind: " << entry.path();
}

// "/hello" saves the folder it is told; it does not load the file again (which would undo
// changes made in memory meanwhile and rebuild the cache controller).
TEST_F(EndpointsTest, HelloSavesWithoutLoadingAgain) {
    auto before = probe().skypeController()->cacheDbController();
    auto r = post("/hello", R"({"installationFolder": "/opt/plovik"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(probe().skypeController()->cacheDbController(), before);
    EXPECT_EQ(json::parse(readFile(home_ / "PlovikChatSearch/config.json"))["appInstallationFolder"],
              "\\\\opt\\\\plovik\\\\");
}

// "/bye" while a listener waits for a client that does not stop: the close ends that wait
// instead of waiting for it, so the agent closes at once.
TEST_F(EndpointsTest, CloseDuringAStopDoesNotWaitForIt) {
    fake_->setHangOnShutdown(true);
    auto stop = std::async(std::launch::async, [this] { return client_->Get("/skype/stop"); });
    ASSERT_TRUE(waitUntil([&] {
        const auto lines = form_->LogViewLines();
        return std::count(lines.begin(), lines.end(), "Waiting for Skype to shut down...") > 0;
    }));
    const auto start = std::chrono::steady_clock::now();
    probe().ByeTimerTimer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    stop.wait();  // the fake client went with the controller: nothing more to ask it
}

// A preparation whose copies all fail says so: "/info" shows the error, the configuration does
// not claim a prepared cache, and no "Ready to search" is shown; a cache made earlier stays.
TEST_F(EndpointsTest, FailedPreparationIsReportedAndKeepsTheOldCache) {
    writeFile(home_ / "Skype/alice/main.db", std::string(4096, 'x'));  // not a database
    writeFile(home_ / "Skype/bob/main.db", std::string(4096, 'y'));
    makeDirs(home_ / "PlovikChatSearch/cache/alice");
    writeFile(home_ / "PlovikChatSearch/cache/alice/notes.txt", "the working copy");
    ASSERT_EQ(get("/prepare")->body, "OK");
    ASSERT_TRUE(waitUntil([&] { return !probe().Preparing; }));
    const json info = json::parse(get("/info")->body);
    EXPECT_NE(info.value("lastError", "").find("2 of 2 chat accounts could not be copied"),
              std::string::npos)
        << info.dump();
    EXPECT_FALSE(probe().preparedValue());
    EXPECT_FALSE(json::parse(readFile(home_ / "PlovikChatSearch/config.json")).contains("prepared"));
    EXPECT_EQ(readFile(home_ / "PlovikChatSearch/cache/alice/notes.txt"), "the working copy");
    const auto lines = form_->LogViewLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Prepared"), lines.end());
}

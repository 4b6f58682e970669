// The core's own behaviour without a chat client: configuration and log.
#include "coreProbe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "testSupport.h"

namespace {

// Points $APPDATA at a fresh folder for the life of the fixture.
class Form1Test : public ::testing::Test {
  protected:
    // The environment is changed before the core is made, so that the core reads $APPDATA as the
    // temporary folder.
    void SetUp() override {
        appData_ = std::make_unique<ScopedEnv>("APPDATA", home_.path());
        form_ = MakeAgentCore(QStringList());
    }
    // The core goes first, while $APPDATA still points at the test folder; only then is the
    // variable restored.
    void TearDown() override {
        form_.reset();
        appData_.reset();
    }
    std::string agentFolder() const { return home_ / "PlovikChatSearch/"; }
    std::string configPath() const { return agentFolder() + "config.json"; }
    nlohmann::json savedConfig() { return nlohmann::json::parse(readFile(configPath())); }

    TestDir home_;
    std::unique_ptr<TAgentCore> form_;
    // A new probe is made on each call over *form_, so it is usable only while form_ holds a core.
    TAgentCoreProbe probe() { return TAgentCoreProbe(*form_); }
    std::unique_ptr<ScopedEnv> appData_;
};

}  // namespace

// With no file, the defaults are the agent's folder, a data folder of that folder plus "cache/",
// an import parcel of 100 and prepared false.
TEST_F(Form1Test, MissingConfigurationGivesDefaultsAndTheFirstSaveWritesThem) {
    form_->LoadConfig();
    EXPECT_EQ(probe().installationFolderValue(), agentFolder());
    EXPECT_EQ(form_->fGetDataFolder(), agentFolder() + "cache/");
    EXPECT_EQ(probe().importParcelSize, 100);
    EXPECT_FALSE(probe().prepared);
    form_->SaveConfig();
    const std::string text = readFile(configPath());
    ASSERT_GE(text.size(), 2u);
    // The saved file ends with a CRLF line break.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    auto config = savedConfig();
    // The saved file holds exactly these three keys; no "prepared" key is written for false.
    EXPECT_EQ(config,
              nlohmann::json::parse(R"({"installationFolder": ")" + agentFolder() +
                                    R"(", "appInstallationFolder": "", "importParcelSize": 100})"));
}

TEST_F(Form1Test, ConfigurationValuesAndTheirConversions) {
    struct Case {
        const char* text;
        bool prepared;
        int parcel;
        const char* folder;  // nullptr: the agent's folder
    };
    // Both "true" and "yes" read as true, and null and "" as false. A numeric string such as "12"
    // is converted, while "abc" falls back to 100. An empty folder falls back to the agent's
    // folder.
    const Case cases[] = {
        {R"({"prepared": "true"})", true, 100, nullptr},
        {R"({"prepared": "yes", "importParcelSize": "12"})", true, 12, nullptr},
        {R"({"prepared": null, "importParcelSize": 25})", false, 25, nullptr},
        {R"({"prepared": "", "importParcelSize": "abc"})", false, 100, nullptr},
        {R"({"installationFolder": ""})", false, 100, nullptr},
        {R"({"installationFolder": "/data/plovik"})", false, 100, "/data/plovik"},
        {R"({"installationFolder": "/data/plovik/"})", false, 100, "/data/plovik/"},
    };
    // The same core loads a new text for each case, so each load must reset what the last one set.
    // For example, the case after 25 expects 100 again.
    makeDirs(agentFolder());
    for (const Case& c : cases) {
        writeFile(configPath(), c.text);
        form_->LoadConfig();
        EXPECT_EQ(probe().prepared, c.prepared) << c.text;
        EXPECT_EQ(probe().importParcelSize, c.parcel) << c.text;
        EXPECT_EQ(probe().installationFolderValue(), c.folder ? c.folder : agentFolder()) << c.text;
        if (c.folder) {
            // A folder given with or without its final slash yields exactly one slash before
            // "cache/": "/data/plovik" becomes "/data/plovik/cache/".
            EXPECT_EQ(form_->fGetDataFolder(), "/data/plovik/cache/") << c.text;
        }
    }
}

TEST_F(Form1Test, UnparseableConfigurationIsKeptAsideAndDefaultsApply) {
    makeDirs(agentFolder());
    // A truncated object cannot be parsed.
    writeFile(configPath(), "{\"importParcelSize\": 7,");
    form_->LoadConfig();
    // The unreadable text is kept byte for byte beside the configuration under ".bad".
    EXPECT_EQ(readFile(configPath() + ".bad"), "{\"importParcelSize\": 7,");
    EXPECT_EQ(probe().importParcelSize, 100);
    EXPECT_EQ(probe().installationFolderValue(), agentFolder());
    form_->SaveConfig();
    EXPECT_EQ(savedConfig()["importParcelSize"], 100);
    // A later save writes only config.json and leaves the ".bad" copy as it was.
    EXPECT_EQ(readFile(configPath() + ".bad"), "{\"importParcelSize\": 7,");
}

TEST_F(Form1Test, SecretsAreMaskedInTheLogButKeptInTheFile) {
    makeDirs(agentFolder());
    // The apiSecret value holds an escaped quote, so masking must run past it to the closing
    // quote.
    writeFile(configPath(),
              R"({"credentials": {"apiSecret": "s3cr\"et", "accessToken": "tok", "apiKey": "k",
                  "nimboPort": 80}, "importParcelSize": 3})");
    form_->LoadConfig();
    std::string all;
    for (const auto& l : form_->LogViewLines())
        all += l + "\n";
    // "s3cr" must be absent from every line, so no part of the secret on either side of the
    // escaped quote is shown.
    EXPECT_EQ(all.find("s3cr"), std::string::npos);
    EXPECT_EQ(all.find("tok\""), std::string::npos);
    EXPECT_NE(all.find("\"apiKey\": \"k\""), std::string::npos);
    form_->SaveConfig();
    auto config = savedConfig();
    EXPECT_EQ(config["credentials"]["apiSecret"], "s3cr\"et");
    EXPECT_EQ(config["credentials"]["accessToken"], "tok");
    EXPECT_EQ(config["importParcelSize"], 3);
}

TEST(ConfigMask, MasksOnlyTheSecretValues) {
    // Spacing around the colon is kept, and only apiSecret and accessToken become eight asterisks.
    EXPECT_EQ(MaskConfigSecrets(R"({"apiSecret":"a\"b","accessToken" : "x","apiKey":"k"})"),
              R"({"apiSecret":"********","accessToken" : "********","apiKey":"k"})");
    // An empty secret stays empty.
    EXPECT_EQ(MaskConfigSecrets(R"({"apiSecret":""})"), R"({"apiSecret":""})");
}

// Text goes to the file byte for byte, except control characters: a message is one line in the
// file and in the view, whatever line breaks or NUL bytes a value from outside holds.
TEST_F(Form1Test, LogGoesToFileAndViewOneLineAMessage) {
    const std::string accented = "Caf\xC3\xA9 Zo\xC3\xAB";
    // This is a lone Latin-1 byte, not valid UTF-8. The file receives it as written, while the
    // view shows an empty line for it.
    const std::string latin1 = "Caf\xE9";
    form_->LogStr(accented);
    form_->LogStr(latin1);
    form_->LogStr("two\r\nlines");
    // The length is passed because the literal holds a NUL, and a C string would end there: 24
    // characters, then NUL, "b" and a newline, then 17 more, for 44.
    form_->LogStr(std::string("HTTP request /search?q=a\0b\nHTTP request /bye", 44));
    EXPECT_EQ(readFile(form_->LogFilePath()),
              accented + "\r\n" + latin1 + "\r\n" + "two\\r\\nlines\r\n" +
                  "HTTP request /search?q=a\\x00b\\nHTTP request /bye\r\n");
    EXPECT_EQ(form_->LogViewLines(),
              (std::vector<std::string>{accented, "", "two\\r\\nlines",
                                        "HTTP request /search?q=a\\x00b\\nHTTP request /bye"}));
}

TEST_F(Form1Test, ClearLogDeletesThePreviousRunsFile) {
    form_->LogStr("old");
    form_->ClearLog();
    // The view keeps two lines, the second naming the deleted file.
    const auto view = form_->LogViewLines();
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[1], "Deleting log file: " + form_->LogFilePath());
    EXPECT_FALSE(fileExists(form_->LogFilePath()));
    form_->LogStr("new");
    // The next message starts a new file that holds only itself.
    EXPECT_EQ(readFile(form_->LogFilePath()), "new\r\n");
}

TEST_F(Form1Test, UnwritableLogFileCostsOnlyTheFileLine) {
    form_->LogStr("first");
    // A folder in place of the file cannot be opened for appending.
    std::remove(form_->LogFilePath().c_str());
    // A folder now stands where the file was.
    makeDirs(form_->LogFilePath());
    form_->LogStr("second");
    const auto view = form_->LogViewLines();
    // "second" still reaches the view, and the failure adds one line after it.
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view[1], "second");
    EXPECT_EQ(view[2].rfind("Error writing to log file: ", 0), 0u) << view[2];
}

// Two threads each write 2000 lines of 300 bytes. Every CRLF-ended line in the file must be all
// "a" or all "b", and the view must hold all 4000.
TEST_F(Form1Test, TwoThreadsLoggingAtOnceNeverInterleaveLines) {
    constexpr int kLines = 2000;
    const std::string a(300, 'a'), b(300, 'b');
    std::thread t1([&] {
        for (int i = 0; i < kLines; ++i)
            form_->LogStr(a);
    });
    std::thread t2([&] {
        for (int i = 0; i < kLines; ++i)
            form_->LogStr(b);
    });
    t1.join();
    t2.join();
    const std::string text = readFile(form_->LogFilePath());
    int countA = 0, countB = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        if (line == a)
            ++countA;
        else if (line == b)
            ++countB;
        else
            FAIL() << "mixed line of length " << line.size();
        pos = end + 2;
    }
    EXPECT_EQ(countA, kLines);
    EXPECT_EQ(countB, kLines);
    EXPECT_EQ(form_->LogViewLines().size(), 2u * kLines);
    // The window's view catches up on the main thread.
    QCoreApplication::processEvents();
}

TEST_F(Form1Test, ConcurrentSavesLeaveAValidFile) {
    form_->LoadConfig();
    std::thread t1([&] {
        for (int i = 0; i < 50; ++i)
            form_->SaveConfig();
    });
    for (int i = 0; i < 50; ++i) {
        form_->SaveConfig();
        // Parsing without exceptions returns a discarded value for a half-written file, so each
        // read checks that the save was whole.
        auto config = nlohmann::json::parse(readFile(configPath()), nullptr, false);
        ASSERT_FALSE(config.is_discarded());
    }
    t1.join();
    EXPECT_EQ(savedConfig()["importParcelSize"], 100);
}

// The heartbeat shows the date and the clock time, and no time zone after it.
TEST_F(Form1Test, HeartbeatEndsWithTheClockTime) {
    probe().ClockTimerTimer();
    const std::string line = form_->LogViewLines().back();
    // The pattern takes the version, a date of any form, a time with colons or dots, and an
    // optional AM or PM.
    EXPECT_TRUE(std::regex_match(
        line, std::regex("=== MAV Agent 3\\.0\\.40 \\S.* \\d{1,2}[:.]\\d\\d[:.]\\d\\d( [AP]M)?")))
        << line;
}

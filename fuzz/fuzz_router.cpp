// Whole raw HTTP requests through the listener's checks and the local API's routes, in process:
// the agent's core runs over the fake chat client, with a cached account to search.
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FakeSkype.h"
#include "agentCore.h"
#include "localApi.h"
#include "profileSchema.h"

namespace {

// Made once and never destroyed: the fuzzer ends the process with exit(), when Qt's own globals
// may already be gone, so nothing of Qt may be torn down from an exit handler.
QCoreApplication* app = nullptr;
TAgentCore* core = nullptr;
TLocalApi* api = nullptr;

void makeProfile(const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    sqlite3* db = nullptr;
    sqlite3_open((folder + "/main.db").c_str(), &db);
    sqlite3_exec(db, kProfileSchemaSql, nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "INSERT INTO Conversations (id, displayname) VALUES (1, 'Bob Stone');"
                 "INSERT INTO Messages (convo_id, chatname, author, from_dispname, guid, "
                 "timestamp, type, body_xml) VALUES (1, '#bob/$alice;1', 'bob', 'Bob', "
                 "x'0a1b', 1700000000, 61, 'hello &amp; welcome'), (1, '#bob/$alice;1', "
                 "'alice', 'Alice', x'0a1c', 1700000100, 61, 'fine, thanks');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// A port nothing listens on, for the agent's own listener.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char root[] = "/tmp/plovik-fuzz-XXXXXX";
    const std::string home = ::mkdtemp(root);
    setenv("APPDATA", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    setenv("PLOVIK_SKYPE_CLIENT", "/bin/true", 1);
    setenv("PLOVIK_HTTP_PORT", std::to_string(freePort()).c_str(), 1);
    ::mkdir((home + "/Skype").c_str(), 0700);
    ::mkdir((home + "/PlovikChatSearch").c_str(), 0700);
    ::mkdir((home + "/PlovikChatSearch/cache").c_str(), 0700);
    makeProfile(home + "/Skype/alice");
    makeProfile(home + "/PlovikChatSearch/cache/alice");

    app = std::make_unique<QCoreApplication>(*argc, *argv).release();
    core = std::make_unique<TAgentCore>(QStringList(), [] {
        auto fake = std::make_unique<FakeSkype>();
        fake->setCurrentUser("alice", "Alice Liddell");
        fake->setRunning(false);
        fake->setStartAfterTurns(1 << 30);  // a start request never brings it up
        return fake;
    }).release();
    std::unique_ptr<TLocalApi> localApi = MakeLocalApi(*core);
    api = localApi.get();
    core->SetListener(std::move(localApi));
    core->StartUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    // Goodbye would end the agent under test; every other route is fair game.
    if (request.find("bye") != std::string::npos)
        return 0;
    (void)api->ServeText(request);
    QCoreApplication::processEvents();
    return 0;
}

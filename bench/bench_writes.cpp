// Times the database writes against the sqlite3 shell on the same file:
//
//   bench_writes [messages (default 1000000)] [work folder (default $TMPDIR or /tmp)]
//
// - deleteMessagesByGuid of 1,000 GUIDs (the profile has no index on guid) against one
//   "delete from Messages where guid in (...)" of the same GUIDs;
// - prepareDbForSearch with parcel size 0 against one update that fills the same column by a
//   join, with the agent's peak memory;
// - saveMessage of one received message into the large database (p50 and p95 of 200).
// The account is made with `skype-sim ctl populate`; each timed run gets a fresh copy of it.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "mavSkypeDbController.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The process's resident high-water mark (VmHWM), in MiB.
double peakResidentMiB() {
    return statusKb("VmHWM") / 1024.0;
}

// Copies the account folder to a fresh place for one timed run; returns the base directory.
std::string freshCopy(const fs::path& source, const fs::path& root, const std::string& name) {
    const fs::path base = root / name;
    fs::remove_all(base);
    fs::create_directories(base / "alice");
    fs::copy_file(source / "alice" / "main.db", base / "alice" / "main.db");
    return base.string();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    try {
        const long long messages = argc > 1 ? std::stoll(argv[1]) : 1000000;
        root = makeWorkFolder("writes", argc > 2 ? argv[2] : "");
        const fs::path sim = fs::canonical("/proc/self/exe").parent_path() / "skype-sim";
        run(shellQuote(sim.string()) + " ctl --data " + shellQuote(root.string()) +
            " populate alice --messages " + std::to_string(messages) + " > /dev/null");
        const fs::path source = root / "Skype";
        std::printf("main.db: %lld messages, %.1f MiB\n", messages,
                    fs::file_size(source / "alice" / "main.db") / 1048576.0);

        // 1,000 GUIDs of messages spread over the table.
        std::vector<std::string> guids;
        {
            TSqliteConnection c((source / "alice" / "main.db").string(), TSqliteConnection::ReadOnly);
            auto s = c.prepare("select hex(guid) from Messages where guid is not null order by random() limit 1000");
            while (s->step())
                guids.push_back(s->columnText(0));
        }
        std::string inList;
        for (const auto& g : guids)
            inList += (inList.empty() ? "x'" : ",x'") + g + "'";

        // Delete by GUID.
        std::vector<double> agent, shell;
        for (int i = 0; i < 3; ++i) {
            const std::string a = freshCopy(source, root, "agent");
            TMavSkypeDbController controller(nullptr, a, nullptr);
            auto start = Clock::now();
            if (!controller.deleteMessagesByGuid("alice", guids, {}))
                throw std::runtime_error("delete failed");
            agent.push_back(seconds(Clock::now() - start));
            const std::string b = freshCopy(source, root, "shell");
            start = Clock::now();
            run("sqlite3 " + shellQuote(b + "/alice/main.db") + " " +
                shellQuote("delete from Messages where guid in (" + inList + ");"));
            shell.push_back(seconds(Clock::now() - start));
        }
        std::sort(agent.begin(), agent.end());
        std::sort(shell.begin(), shell.end());
        std::printf("delete 1000 GUIDs: agent %.3f s, sqlite3 %.3f s, ratio %.2f\n", agent[1],
                    shell[1], agent[1] / shell[1]);

        // The preparation pass.
        agent.clear();
        shell.clear();
        double peak = 0;
        for (int i = 0; i < 3; ++i) {
            const std::string a = freshCopy(source, root, "agent");
            TMavSkypeDbController controller(nullptr, a, nullptr);
            resetPeak();
            const double before = peakResidentMiB();
            auto start = Clock::now();
            controller.prepareDbForSearch("alice", 0, [](const std::string&, const std::string& display) {
                return display;
            });
            agent.push_back(seconds(Clock::now() - start));
            peak = std::max(peak, peakResidentMiB() - before);
            const std::string b = freshCopy(source, root, "shell");
            start = Clock::now();
            run("sqlite3 " + shellQuote(b + "/alice/main.db") + " " +
                shellQuote("update Messages set reason = (select displayname from Conversations "
                           "where Conversations.id = Messages.convo_id) where type = 61 and "
                           "body_xml is not null and body_xml <> '';"));
            shell.push_back(seconds(Clock::now() - start));
        }
        std::sort(agent.begin(), agent.end());
        std::sort(shell.begin(), shell.end());
        std::printf("prepare all: agent %.3f s, sqlite3 %.3f s, ratio %.2f, peak +%.1f MiB\n",
                    agent[1], shell[1], agent[1] / shell[1], peak);

        // One received message into the large cache.
        {
            const std::string a = freshCopy(source, root, "agent");
            TMavSkypeDbController controller(nullptr, a, nullptr);
            std::vector<double> saves;
            for (int i = 0; i < 200; ++i) {
                TNewMessage m;
                m.chatName = i % 2 ? "#bob/$alice;1" : "#new" + std::to_string(i) + "/$alice;1";
                m.guid = "x" + std::to_string(1000000 + i) + "abcdef";
                m.body = "a message that just arrived";
                m.authorHandle = "bob";
                m.authorName = "Bob";
                m.participants = "Bob | Alice";
                m.participantCount = 2;
                m.newChatDisplayNames = "Bob Alice";
                m.newChatHandles = "bob alice";
                auto start = Clock::now();
                controller.saveMessage("alice", m);
                saves.push_back(seconds(Clock::now() - start) * 1000);
            }
            std::sort(saves.begin(), saves.end());
            std::printf("save one message: p50 %.2f ms, p95 %.2f ms\n", saves[100], saves[190]);
        }
        fs::remove_all(root);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_writes: %s\n", e.what());
        if (!root.empty())
            fs::remove_all(root);
        return 1;
    }
}

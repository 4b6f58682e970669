// Times the history importer's parcel on a large cached account against the sqlite3 shell and
// curl, and follows the memory through a whole import:
//
//   bench_cloud [messages (default 1000000)] [--whole] [--keep DIR]
//
// - one parcel of 100 items whose chats have no feed yet (a controller just made, as after a
//   start, on a copy of the cache in which only the newest message of each chat is unsent, so
//   the 100 messages are of 100 chats): the feed of each chat is saved, then the import is sent,
//   101 requests over the client's kept-alive connection; median and p95 of 15 parcels, against one
//   curl process replaying the very requests the parcel made (as nimbo-sim recorded them: method,
//   target, header lines in order, body) over one connection, all of them in one config file (-K)
//   with "next" between them;
// - one parcel of 100 items (read the newest unmarked rows, build the items, their feeds from the
//   controller's cache of feeds, send the import to nimbo-sim on loopback, mark the rows): median
//   and p95 of 15 parcels, against the sqlite3 shell reading the same 100 rows (-json, output
//   thrown away) plus curl posting the same body, signed, to the same route;
// - with --whole: parcels of 100 until nothing is left, the resident size every 500 parcels.
// The account is made with `skype-sim ctl populate alice --messages N --chats 2000 --contacts
// 500` (kept in DIR with --keep); each run works on a fresh copy of it.
#include <httplib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "mavHistoryImporter.h"
#include "mavNimboController.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovControllerBases.h"
#include "sqliteDb.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const char kAccounts[] = R"([{"nimboId": "N-1", "apiKey": "key-1", "apiSecret": "secret-1",
  "agentId": "agent-1", "accessToken": "token-1", "feather": "feather-1",
  "email": "alice@example.org", "firstName": "Alice", "lastName": "Liddell",
  "allowedSkypeAccounts": ["alice"]}])";

double residentMiB() {
    return statusKb("VmRSS") / 1024.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

double timed(const std::string& command) {
    const auto start = Clock::now();
    run(command);
    return seconds(Clock::now() - start);
}

// A value for curl's config file: quoted, with its quotation marks, backslashes and line breaks
// escaped.
std::string configText(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// A curl config file that sends the recorded requests one after the other (one connection,
// kept alive), each answer's status on a line of standard output. The bodies go in files of
// their own in folder (a line of curl's config file holds at most 100 KiB).
std::string curlReplay(const nlohmann::json& requests, int port, const fs::path& folder) {
    std::string config;
    size_t n = 0;
    for (const nlohmann::json& r : requests) {
        if (!config.empty())
            config += "next\n";
        config += "silent\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
        config +=
            "url = " +
            configText("http://127.0.0.1:" + std::to_string(port) + std::string(r["target"])) +
            "\n";
        config += "request = " + configText(r["method"]) + "\n";
        for (const nlohmann::json& h : r["headers"]) {
            const std::string name = h[0], value = h[1];
            if (name == "Host" || name == "Content-Length")
                continue;
            config +=
                "header = " + configText(value.empty() ? name + ";" : name + ": " + value) + "\n";
        }
        config += "header = \"Expect:\"\n";
        if (r["method"] == "POST") {
            const fs::path body = folder / ("body-" + std::to_string(n++));
            std::ofstream(body, std::ios::binary) << std::string(r["body"]);
            config += "data-binary = " + configText("@" + body.string()) + "\n";
        }
    }
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    long long messages = 1000000;
    bool whole = false;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--whole")
            whole = true;
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else
            messages = std::stoll(a);
    }
    fs::path root;
    QProcess nimboSim;
    try {
        const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
        root = makeWorkFolder("cloud");
        const fs::path account = keep.empty() ? root / "account" : fs::path(keep);
        const fs::path live = account / "Skype" / "alice" / "main.db";
        if (!fs::exists(live)) {
            std::printf("making an account of %lld messages...\n", messages);
            run(shellQuote((bin / "skype-sim").string()) + " ctl --data " +
                shellQuote(account.string()) + " populate alice --messages " +
                std::to_string(messages) + " --chats 2000 --contacts 500 > /dev/null");
        }
        // The cache is made the way the agent makes it, with the indexes it adds to its copy.
        TMavSkypeDbController(nullptr, (account / "Skype").string() + "/", nullptr)
            .copyDb("alice", (root / "cache").string());
        const fs::path db = root / "cache" / "alice" / "main.db";
        {
            TSqliteConnection c(db.string(), TSqliteConnection::ReadOnly);
            auto s = c.prepare("select count(*) from Messages where type = 61");
            s->step();
            std::printf("cache: %lld messages, %.1f MiB\n", (long long)s->columnInt64(0),
                        fs::file_size(db) / 1048576.0);
        }

        std::ofstream(root / "accounts.json") << kAccounts;
        nimboSim.start(QString::fromStdString((bin / "nimbo-sim").string()),
                       {"--port", "0", "--accounts",
                        QString::fromStdString((root / "accounts.json").string())});
        if (!nimboSim.waitForStarted(10000) || !nimboSim.waitForReadyRead(10000))
            throw std::runtime_error("nimbo-sim did not start");
        const int port = std::stoi(nimboSim.readLine().trimmed().mid(13).toStdString());

        auto cache =
            std::make_shared<TMavSkypeDbController>(nullptr, (root / "cache").string(), nullptr);
        TBenchSkypeController client(cache);
        TMavCredentials credentials;
        credentials.nimboHost = "127.0.0.1";
        credentials.nimboPort = port;
        credentials.agentId = "agent-1";
        credentials.accessToken = "token-1";
        credentials.apiKey = "key-1";
        credentials.apiSecret = "secret-1";
        credentials.nimboId = "N-1";
        TNimboController nimbo(credentials, {}, [](std::function<void()> fn) { fn(); });
        if (!nimbo.tokenSignIn("agent-1", "token-1"))
            throw std::runtime_error("sign-in failed");
        TMavHistoryImporter importer(&nimbo, &client, nullptr);

        // Every chat's feed is saved once first, as after the first parcels of a long import.
        {
            TSqliteConnection c(db.string(), TSqliteConnection::ReadOnly);
            auto s = c.prepare("select name from Chats");
            TOvContentItem item;
            item.author = std::make_unique<TOvAuthor>();
            int feeds = 0;
            const auto start = Clock::now();
            while (s->step()) {
                nimbo.getFeed("alice", s->columnText(0), item);
                ++feeds;
            }
            std::printf("feeds saved first: %d in %.1f s\n", feeds, seconds(Clock::now() - start));
        }
        if (!importer.ImportParcel(100))  // warm-up
            throw std::runtime_error("the first parcel failed");

        {
            // A copy of the cache in which only the newest message of each chat is still to be
            // sent: every parcel then takes 100 chats whose feeds the controller has not saved.
            TMavSkypeDbController(nullptr, (account / "Skype").string() + "/", nullptr)
                .copyDb("alice", (root / "cache-feeds").string());
            {
                TSqliteConnection c((root / "cache-feeds" / "alice" / "main.db").string());
                c.exec(
                    "update Messages set oldoptions = 1 where id not in (select max(id) from "
                    "Messages where type = 61 and body_xml <> '' group by chatname)");
            }
            auto feedsCache = std::make_shared<TMavSkypeDbController>(
                nullptr, (root / "cache-feeds").string(), nullptr);
            TBenchSkypeController feedsClient(feedsCache);
            httplib::Client sim("127.0.0.1", port);
            std::vector<double> agent, replay;
            size_t requests = 0;
            for (int i = 0; i < 15; ++i) {
                TNimboController fresh(credentials, {}, [](std::function<void()> fn) { fn(); });
                if (!fresh.tokenSignIn("agent-1", "token-1"))
                    throw std::runtime_error("sign-in failed");
                TMavHistoryImporter freshImporter(&fresh, &feedsClient, nullptr);
                if (!sim.Post("/sim/reset", "", "application/json"))
                    throw std::runtime_error("nimbo-sim does not answer");
                const auto start = Clock::now();
                if (!freshImporter.ImportParcel(100))
                    throw std::runtime_error("a parcel failed");
                agent.push_back(seconds(Clock::now() - start));

                auto recorded = sim.Get("/sim/requests");
                if (!recorded)
                    throw std::runtime_error("nimbo-sim does not answer");
                const nlohmann::json sent = nlohmann::json::parse(recorded->body);
                std::set<uint64_t> connections;
                for (const nlohmann::json& r : sent)
                    connections.insert(r["connection"].get<uint64_t>());
                if (connections.size() != 1)
                    throw std::runtime_error("the parcel used " +
                                             std::to_string(connections.size()) + " connections");
                requests = sent.size();
                std::ofstream(root / "replay.curl", std::ios::binary)
                    << curlReplay(sent, port, root);
                replay.push_back(timed("curl -K " + shellQuote((root / "replay.curl").string()) +
                                       " > " + shellQuote((root / "replay.codes").string())));
                std::ifstream codes(root / "replay.codes");
                size_t answered = 0;
                for (std::string code; std::getline(codes, code); ++answered)
                    if (code.empty() || code[0] != '2')
                        throw std::runtime_error("curl's replay was answered " + code);
                if (answered != requests)
                    throw std::runtime_error("curl's replay made " + std::to_string(answered) +
                                             " of " + std::to_string(requests) + " requests");
            }
            std::printf(
                "one parcel of 100 with its feeds (%zu requests, one connection): agent p50 %.3f "
                "s, p95 %.3f s | curl replaying them over one connection p50 %.3f s, p95 %.3f "
                "s | ratio %.2f (goal: at most 1.5)\n",
                requests, median(agent), p95(agent), median(replay), p95(replay),
                median(agent) / median(replay));
            std::fflush(stdout);
        }

        const std::string rowsSql =
            TMavSkypeDbController::MakeQueryString("oldoptions is null", 100, 0);
        const std::string importPath = "/api/content/import/agent-1/feather-1";
        const std::string url =
            "http://127.0.0.1:" + std::to_string(port) + "/api" + importPath.substr(4);
        std::vector<double> agent, shell, post;
        for (int i = 0; i < 15; ++i) {
            // The shell reads the rows the parcel is about to take.
            shell.push_back(timed("sqlite3 -json " + shellQuote(db.string()) + " " +
                                  shellQuote(rowsSql) + " > /dev/null"));
            const auto start = Clock::now();
            if (!importer.ImportParcel(100))
                throw std::runtime_error("a parcel failed");
            agent.push_back(seconds(Clock::now() - start));

            // curl posts the very body the parcel sent, signed the same way.
            httplib::Client sim("127.0.0.1", port);
            auto requests = sim.Get("/sim/requests");
            if (!requests)
                throw std::runtime_error("nimbo-sim does not answer");
            const nlohmann::json last = nlohmann::json::parse(requests->body).back();
            if (last["path"] != importPath)
                throw std::runtime_error("the last request was no import");
            std::ofstream(root / "body.json", std::ios::binary) << std::string(last["body"]);
            const std::string stamp = std::to_string(time(nullptr));
            const std::string signature = MakeSHA1Hash("POST" + url + "N-1" + stamp, "secret-1");
            post.push_back(timed(
                "curl -s -o /dev/null -X POST -H 'Content-Type: application/json; charset=utf-8' "
                "-H 'apiKey: key-1' -H 'nimboId: N-1' -H 'timeStamp: " +
                stamp + "' -H 'signature: " + signature +
                "' -H 'authVersion: 1.1' -H 'skypeHandle: alice' "
                "--data-binary @" +
                shellQuote((root / "body.json").string()) + " " + shellQuote(url)));
        }
        const double baseline = median(shell) + median(post);
        std::printf(
            "one parcel of 100: agent p50 %.3f s, p95 %.3f s | sqlite3 %.3f s + curl %.3f s"
            " = %.3f s | ratio %.2f (goal: under 0.5 s and under 3)\n",
            median(agent), p95(agent), median(shell), median(post), baseline,
            median(agent) / baseline);

        if (whole) {
            std::printf("%8s %10s %12s %10s\n", "parcels", "marked", "s per parcel", "RSS MiB");
            const double start = residentMiB();
            double most = start;
            int parcels = 0;
            auto last = Clock::now();
            while (importer.ImportParcel(100)) {
                ++parcels;
                most = std::max(most, residentMiB());
                if (parcels % 500 == 0) {
                    std::printf("%8d %10d %12.3f %10.1f\n", parcels, parcels * 100 + 1600,
                                seconds(Clock::now() - last) / 500, residentMiB());
                    std::fflush(stdout);
                    last = Clock::now();
                }
            }
            std::printf(
                "whole import: %d parcels; resident %.1f MiB at the start, at most %.1f "
                "MiB, %.1f MiB at the end\n",
                parcels, start, most, residentMiB());
        }
        nimboSim.terminate();
        nimboSim.waitForFinished(10000);
        fs::remove_all(root);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cloud: %s\n", e.what());
        nimboSim.kill();
        nimboSim.waitForFinished(10000);
        if (!root.empty())
            fs::remove_all(root);
        return 1;
    }
}

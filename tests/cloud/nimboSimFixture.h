// nimbo-sim for the cloud tests: started beside the test program on a free port, with the test
// routes under /sim/ at hand; and a capture of log lines.
#pragma once

#include <httplib.h>

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavDelegates.h"
#include "testSupport.h"

// Every line logged, from any thread.
class LogCapture {
  public:
    TLogMsgDelegate delegate() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    bool contains(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    size_t count(const std::string& line) {
        auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One account whose items may come from the chat account alice.
inline constexpr const char* kAccounts = R"([
  {"nimboId": "N-1", "apiKey": "key-1", "apiSecret": "secret-XYZ-1", "agentId": "agent-1",
   "accessToken": "token-QRS-1", "feather": "feather-1", "email": "alice@example.org",
   "firstName": "Alice", "lastName": "Liddell", "allowedSkypeAccounts": ["alice"]}
])";

class NimboSim {
  public:
    explicit NimboSim(const std::string& accounts = kAccounts) {
        writeFile(dir_ / "accounts.json", accounts);
        const QString program = QCoreApplication::applicationDirPath() + "/nimbo-sim";
        process_.start(
            program, {"--port", "0", "--accounts", QString::fromStdString(dir_ / "accounts.json")});
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("cannot start " + program.toStdString());
        while (!process_.canReadLine())
            if (!process_.waitForReadyRead(10000))
                throw std::runtime_error("nimbo-sim did not say where it listens");
        const std::string line = process_.readLine().trimmed().toStdString();
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) != 0)
            throw std::runtime_error("nimbo-sim said " + line);
        port_ = std::stoi(line.substr(prefix.size()));
    }
    ~NimboSim() {
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(10000);
    }

    int port() const { return port_; }

    nlohmann::json simGet(const std::string& what) {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Get("/sim/" + what);
        if (!result || result->status != 200)
            throw std::runtime_error("GET /sim/" + what + " failed");
        return nlohmann::json::parse(result->body);
    }
    void fault(const nlohmann::json& fault) {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Post("/sim/fault", fault.dump(), "application/json");
        if (!result || result->status != 200)
            throw std::runtime_error("POST /sim/fault failed");
    }
    // The one request received since the last call.
    nlohmann::json onlyRequest() {
        nlohmann::json all = simGet("requests");
        if (all.size() != seen_ + 1)
            throw std::runtime_error("expected one new request, got " + all.dump());
        seen_ = all.size();
        return all.back();
    }
    // The requests received since the last call of this or newPaths.
    nlohmann::json newRequests() {
        nlohmann::json all = simGet("requests");
        nlohmann::json fresh = nlohmann::json::array();
        for (size_t i = seen_; i < all.size(); ++i)
            fresh.push_back(all[i]);
        seen_ = all.size();
        return fresh;
    }
    std::vector<std::string> newPaths() {
        std::vector<std::string> paths;
        for (const auto& request : newRequests())
            paths.push_back(request["path"]);
        return paths;
    }

  private:
    TestDir dir_;
    QProcess process_;
    int port_ = 0;
    size_t seen_ = 0;
};

// nimbo-sim for the cloud tests: started beside the test program on a free port, with the test
// routes under /sim/ at hand; and a capture of log lines.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavCredentials.h"
#include "mavDelegates.h"
#include "testSupport.h"

// Every line logged, from any thread.
class LogCapture {
  public:
    // The lambda captures this, so the capture must outlive every logger that holds the delegate.
    // The lock is there because lines may arrive on any thread.
    TLogMsgDelegate delegate() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    // Returns a copy taken under the lock, so callers can scan it while logging goes on.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // contains and count match whole lines exactly, against a snapshot taken at the call.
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

// The agent's credentials for that account, on nimbo-sim at port.
inline TMavCredentials AliceCredentials(int port) {
    // Every value is copied from the single entry in kAccounts. Changing one place without the
    // other makes the two describe different accounts.
    TMavCredentials c;
    c.nimboHost = "127.0.0.1";
    c.nimboPort = port;
    c.agentId = "agent-1";
    c.apiKey = "key-1";
    c.apiSecret = "secret-XYZ-1";
    c.nimboId = "N-1";
    c.accessToken = "token-QRS-1";
    return c;
}

// Started with plain fork and exec rather than QProcess: Qt starts children with vfork
// semantics, which ThreadSanitizer cannot follow in a program with threads.
class NimboSim {
  public:
    // Writes the accounts into this object's TestDir and runs nimbo-sim from the test program's
    // own directory with port 0. It then reads the child's first stdout line to learn the port
    // that was actually bound.
    explicit NimboSim(const std::string& accounts = kAccounts) {
        writeFile(dir_ / "accounts.json", accounts);
        std::string program = (QCoreApplication::applicationDirPath() + "/nimbo-sim").toStdString();
        std::string accountsFile = dir_ / "accounts.json";
        std::string portArg = "--port", zero = "0", accountsArg = "--accounts";
        // execv needs mutable char pointers. These locals stay alive until the child has called
        // execv.
        char* argv[] = {program.data(),     portArg.data(),      zero.data(),
                        accountsArg.data(), accountsFile.data(), nullptr};
        int out[2];
        // Both ends are close-on-exec, so the exec'd child keeps only the stdout copy that dup2
        // makes. Other children started later do not inherit the pipe either.
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        pid_ = ::fork();
        // In the child, stdout becomes the pipe's write end. If execv returns, _exit(127) ends the
        // child without running the parent's destructors or flushing its buffers.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(out[1]);
        // The write end was closed just above, so the parent holds no writer. If the child dies or
        // exec fails, poll reports hang-up and read returns 0, so the loop throws at once instead
        // of waiting.
        out_ = out[0];
        // out_ is set before this check, so the destructor still closes the read end after a
        // failed fork.
        if (pid_ < 0)
            throw std::runtime_error("cannot start " + program);
        // Its first line says where it listens.
        std::string line;
        char c = 0;
        // Reads one byte at a time so nothing past the first line is taken from the pipe. Each
        // byte may wait up to 10000 ms.
        while (c != '\n') {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1 || ::read(out_, &c, 1) != 1)
                throw std::runtime_error("nimbo-sim did not say where it listens: " + line);
            line += c;
        }
        const std::string prefix = "listening on ";
        // rfind with position 0 is a starts-with test.
        if (line.rfind(prefix, 0) != 0)
            throw std::runtime_error("nimbo-sim said " + line);
        // For "listening on 40123\n", stoi reads 40123 and stops at the newline. If no digits
        // follow, it throws std::invalid_argument.
        port_ = std::stoi(line.substr(prefix.size()));
    }
    ~NimboSim() {
        // Sends SIGTERM, then polls waitpid every 2 ms for up to 10 s. After that it sends SIGKILL
        // and waits blocking, so a started child is reaped either way.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                QThread::msleep(2);
            }
        }
        if (out_ >= 0)
            ::close(out_);
    }

    int port() const { return port_; }

    // Opens a new client per call. A transport failure or any status other than 200 becomes a
    // runtime_error, and a body that is not JSON throws from nlohmann.
    nlohmann::json simGet(const std::string& what) {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Get("/sim/" + what);
        if (!result || result->status != 200)
            throw std::runtime_error("GET /sim/" + what + " failed");
        return nlohmann::json::parse(result->body);
    }
    // Posts the JSON unchanged; nimbo-sim alone decides what it means.
    void fault(const nlohmann::json& fault) {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Post("/sim/fault", fault.dump(), "application/json");
        if (!result || result->status != 200)
            throw std::runtime_error("POST /sim/fault failed");
    }
    // Forgets items, feeds, requests and faults.
    void reset() {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Post("/sim/reset", "", "application/json");
        if (!result || result->status != 200)
            throw std::runtime_error("POST /sim/reset failed");
        // The simulator's request list starts over after a reset, so the count of requests already
        // handed out must start over too.
        seen_ = 0;
    }
    // The one request received since the last call.
    nlohmann::json onlyRequest() {
        // With seen_ 3 and four requests listed, returns the fourth and sets seen_ to 4. With five
        // listed it throws and leaves seen_ at 3.
        nlohmann::json all = simGet("requests");
        if (all.size() != seen_ + 1)
            throw std::runtime_error("expected one new request, got " + all.dump());
        seen_ = all.size();
        return all.back();
    }
    // The requests received since the last call of this or newPaths.
    nlohmann::json newRequests() {
        // Copies the requests from index seen_ to the end. If the list is shorter than seen_, the
        // result is empty and seen_ drops to the list's length.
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
    // Holds accounts.json. Members are destroyed after the destructor body has stopped the child,
    // so the file outlives the process that reads it.
    TestDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    // Number of requests already returned by onlyRequest or newRequests; reset sets it back to 0.
    size_t seen_ = 0;
};

// Runs the real skype-sim (built beside the test program) for the tests of the socket component
// and of the program itself. Each SimHome is its own application-data folder; whatever client it
// started is killed when it goes away.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "mavSocketSkype.h"
#include "testSupport.h"

inline std::string skypeSimProgram() {
    return QCoreApplication::applicationDirPath().toStdString() + "/skype-sim";
}

// Points the agent's client lookup at the skype-sim built with the tests.
inline void useBuiltSkypeSim() {
    setenv("PLOVIK_SKYPE_CLIENT", skypeSimProgram().c_str(), 1);
}

struct SimResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline QStringList toQt(const std::vector<std::string>& args) {
    QStringList list;
    for (const auto& a : args)
        list << QString::fromStdString(a);
    return list;
}

// Runs skype-sim to the end. Plain fork and exec rather than QProcess: Qt starts children with
// vfork semantics, which ThreadSanitizer cannot follow in a program with threads.
inline SimResult runSkypeSim(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    SimResult r;
    std::string outPath = QDir::tempPath().toStdString() + "/skype-sim-out-XXXXXX";
    std::string errPath = QDir::tempPath().toStdString() + "/skype-sim-err-XXXXXX";
    int outFd = ::mkstemp(outPath.data()), errFd = ::mkstemp(errPath.data());
    std::vector<std::string> argv = {skypeSimProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [k, v] : env)
            replaced |= entry.compare(0, k.size() + 1, k + "=") == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    for (const auto& [k, v] : env)
        environment.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : environment)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.err = "skype-sim did not finish";
            break;
        }
        QThread::msleep(2);
    }
    ::close(outFd);
    ::close(errFd);
    if (pid > 0 && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    r.out = readFile(outPath);
    r.err += readFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

class SimHome {
  public:
    SimHome() { useBuiltSkypeSim(); }
    ~SimHome() { KillSkypeClient(appData()); }

    std::string appData() const { return dir_.path(); }
    std::string skype() const { return dir_ / "Skype"; }
    std::string db(const std::string& account) const {
        return skype() + "/" + account + "/main.db";
    }
    std::string clientLog() const { return skype() + "/client-output.log"; }

    // skype-sim ctl --data <home> args...; fails the test when the command fails.
    std::string ctl(const std::vector<std::string>& args) const {
        SimResult r = ctlResult(args);
        EXPECT_EQ(r.exitCode, 0) << "ctl " << (args.empty() ? "" : args[0]) << ": " << r.err;
        return r.out;
    }
    SimResult ctlResult(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ctl", "--data", appData()});
        return runSkypeSim(args);
    }

    // Starts the client in the background and waits until it serves its socket.
    void startClient(const std::vector<std::string>& extraArgs = {},
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     bool passData = true) {
        makeDirs(skype());
        QProcess p;
        p.setProgram(QString::fromStdString(skypeSimProgram()));
        QStringList args = toQt(extraArgs);
        if (passData)
            args << "--data" << QString::fromStdString(appData());
        p.setArguments(args);
        if (!env.empty()) {
            auto e = QProcessEnvironment::systemEnvironment();
            for (const auto& [k, v] : env)
                e.insert(QString::fromStdString(k), QString::fromStdString(v));
            p.setProcessEnvironment(e);
        }
        p.setStandardOutputFile(QString::fromStdString(clientLog()), QIODevice::Append);
        p.setStandardErrorFile(QString::fromStdString(clientLog()), QIODevice::Append);
        ASSERT_TRUE(p.startDetached());
        ASSERT_TRUE(waitUntil([&] { return SkypeClientRunsFor(appData()); }))
            << readFile(clientLog());
    }

  private:
    TestDir dir_;
};

// Keeps the Qt event loop turning for a while (events keep arriving meanwhile).
inline void pumpFor(std::chrono::milliseconds duration) {
    waitUntil([] { return false; }, duration);
}

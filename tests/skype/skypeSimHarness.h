// Runs the real skype-sim (built beside the test program) for the tests of the socket component
// and of the program itself. Each SimHome is its own application-data folder; whatever client it
// started is killed when it goes away.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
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

inline SimResult runSkypeSim(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    QProcess p;
    if (!env.empty()) {
        auto e = QProcessEnvironment::systemEnvironment();
        for (const auto& [k, v] : env)
            e.insert(QString::fromStdString(k), QString::fromStdString(v));
        p.setProcessEnvironment(e);
    }
    p.start(QString::fromStdString(skypeSimProgram()), toQt(args));
    SimResult r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = "skype-sim did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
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

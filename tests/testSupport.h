// Small helpers shared by the unit and integration tests.
#pragma once

#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

// A temporary folder removed with its content at the end of the test.
class TestDir {
  public:
    TestDir();
    // Path of the folder, without trailing slash.
    std::string path() const;
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const;

  private:
    QTemporaryDir dir_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void makeDirs(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeTcpPort();

// A socket connected to 127.0.0.1:port, or -1 when nothing accepts there.
int connectTo(int port);

// Runs the Qt event loop until pred() holds or the timeout passes; returns pred().
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

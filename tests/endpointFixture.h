// The main window over the in-process fake client, with its listener on a free port, and
// requests made the way a browser or curl makes them while the main thread turns its events.
#pragma once

#include <httplib.h>

#include <future>
#include <memory>
#include <vector>

#include "FakeSkype.h"
#include "coreProbe.h"
#include "testSupport.h"

// The window's home, environment, fake client and an HTTP client for its listener; tears them
// down in the reverse order.
class FormFixture : public ::testing::Test {
  protected:
    // A free port and the variables the window reads: home_ as APPDATA, no client program.
    void useEnvironment() {
        port_ = freeTcpPort();
        env_.emplace_back(std::make_unique<ScopedEnv>("APPDATA", home_.path()));
        env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_SKYPE_CLIENT", "/bin/true"));
        env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_HTTP_PORT", std::to_string(port_)));
    }
    void openClient() {
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(requestTimeout_.count());
    }
    void TearDown() override {
        client_.reset();
        form_.reset();
        while (!env_.empty())
            env_.pop_back();
    }
    // Runs a request on another thread while the main thread keeps its event loop turning, as
    // the agent's does.
    httplib::Result request(std::function<httplib::Result(httplib::Client&)> call) {
        auto future = std::async(std::launch::async, [&] { return call(*client_); });
        waitUntil(
            [&] {
                return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            },
            requestTimeout_);
        return future.get();
    }
    httplib::Result get(const std::string& path) {
        return request([path](httplib::Client& c) { return c.Get(path); });
    }
    httplib::Result post(const std::string& path, const std::string& body) {
        return request(
            [path, body](httplib::Client& c) { return c.Post(path, body, "text/plain"); });
    }

    std::chrono::seconds requestTimeout_{60};
    TestDir home_;
    int port_ = 0;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<TAgentCore> form_;
    TAgentCoreProbe probe() { return TAgentCoreProbe(*form_); }
    FakeSkype* fake_ = nullptr;
    std::unique_ptr<httplib::Client> client_;
};

class EndpointsTest : public FormFixture {
  protected:
    void SetUp() override {
        useEnvironment();
        makeDirs(home_ / "Skype/alice");
        makeDirs(home_ / "Skype/bob");
        makeDirs(home_ / "Skype/Pictures");
        form_ = MakeAgentCore(QStringList(), AliceClient(fake_));
        form_->StartUp();
        ASSERT_FALSE(form_->Terminating());
        openClient();
    }
};

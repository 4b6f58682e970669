#include <gtest/gtest.h>
#include <httplib.h>

#if defined(PLOVIK_TESTS_WITHOUT_WIDGETS)
// The core and the local API run as the agent's headless part does: under a QCoreApplication.
#include <QCoreApplication>
using TTestApplication = QCoreApplication;
#else
#include <QApplication>
using TTestApplication = QApplication;
#endif
#include <cstdlib>
#include <thread>

namespace {

#if defined(__SANITIZE_THREAD__)
// cpp-httplib keeps function-local statics (a set of methods, regular expressions) that are made
// on first use. Their guard is read inline in its code, which ThreadSanitizer does not see, so two
// threads using them later look like a race on memory the first user wrote. One exchange made
// here, before any other thread exists, makes them; every later thread starts after it.
void makeHttpLibraryStatics() {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.body = "ok"; });
    server.Post("/", [](const httplib::Request& req, httplib::Response& res) { res.body = req.body; });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return;
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::yield();
    {
        httplib::Client client("http://127.0.0.1:" + std::to_string(port));
        client.Get("/");
        client.Post("/", "{}", "application/json");
    }
    server.stop();
    listener.join();
}
#else
void makeHttpLibraryStatics() {}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY") && !getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Every service the tests reach is on this machine: a proxy of the environment would stand
    // between them (the tests that are about proxies name their own).
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
        unsetenv(proxy);
    makeHttpLibraryStatics();
    TTestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

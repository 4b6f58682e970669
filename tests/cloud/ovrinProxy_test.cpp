/*
 * Tests that TOvrin follows the proxy environment variables, and that on port 443 it speaks TLS
 * and checks the server's certificate. RecordingProxy is a raw-socket server on its own thread. It
 * records each request head in arrival order and answers every request itself, so a test can tell
 * a proxied request ("via proxy") from one that reached NimboSim. ScopedEnv sets http_proxy,
 * https_proxy, no_proxy and the certificate locations only within its scope. SelfSignedCertificate
 * builds a key and a localhost certificate, used both by the httplib SSL server and as the
 * client's trust file.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cloud/ovrinFixture.h"

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// The user's proxy settings.

// A proxy that forwards nothing: it records each request's head, in the order its lines came,
// and answers "via proxy" (a CONNECT for a tunnel is refused with 403).
class RecordingProxy {
  public:
    // Binds port 0 on loopback with a backlog of 16. Any failed step throws, so a test never gets
    // a half-built proxy.
    RecordingProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stopping_ is set before the join. serve checks it after every poll, which times out after 20
    // ms, so the join returns promptly.
    ~RecordingProxy() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Each request's head: the request line, then the header lines.
    std::vector<std::vector<std::string>> heads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

  private:
    // Handles one connection at a time. It reads until the blank line that ends the head, waiting
    // up to 5 s for each read, and ignores any body. It then records the lines, answers and
    // closes. Content-Length 9 matches the nine bytes of "via proxy".
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The short poll means the stop flag is seen within about 20 ms.
            if (::poll(&p, 1, 20) != 1)
                continue;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string head;
            char buffer[4096];
            // A head split across several recv calls is joined here. A silent or closed peer ends
            // the loop with whatever has arrived.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) != 1)
                    break;
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            std::vector<std::string> lines;
            // Splits at each CRLF and stops at the first empty line, where end equals at. For
            // example, "GET / HTTP/1.1\r\nHost: h\r\n\r\n" gives two lines, and a body after the
            // head is never taken as lines.
            for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos && end > at;
                 at = end + 2)
                lines.push_back(head.substr(at, end - at));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(lines);
            }
            // rfind with position 0 is a prefix test. A CONNECT is answered 403, so no tunnel is
            // ever opened.
            const std::string answer =
                head.rfind("CONNECT ", 0) == 0
                    ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                      "9\r\nConnection: close\r\n\r\nvia proxy";
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> heads_;
};

// The names of a head's header lines, in order.
std::vector<std::string> headerNames(const std::vector<std::string>& head) {
    // Index 0 is the request line, so it is skipped. Each name is the text before the first colon;
    // a line with no colon gives the whole line.
    std::vector<std::string> names;
    for (size_t i = 1; i < head.size(); ++i)
        names.push_back(head[i].substr(0, head[i].find(':')));
    return names;
}

// With http_proxy set and both spellings of no_proxy removed, the post is expected to go to the
// proxy, with the absolute URL in its request line, while the sim records nothing.
TEST_F(OvrinWithSim, RequestsGoThroughTheProxyTheEnvironmentNames) {
    RecordingProxy proxy;
    const std::string url = "http://127.0.0.1:" + std::to_string(sim.port()) + "/api/test";
    {
        ScopedEnv http("http_proxy", proxy.url());
        ScopedEnv none("no_proxy", std::nullopt);
        ScopedEnv noneUpper("NO_PROXY", std::nullopt);
        EXPECT_EQ(ov.sendTest("hello"), "via proxy");
        EXPECT_EQ(ov.lastResponseCode(), 200);
    }
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0][0], "POST " + url + " HTTP/1.1");
    // The proxy, too, gets the lines in the signing's order.
    std::vector<std::string> names = headerNames(heads[0]);
    const std::vector<std::string> signing = {"apiKey", "nimboId", "timeStamp", "signature",
                                              "authVersion"};
    // The assertion guarantees five names follow apiKey before they are sliced out and compared
    // with the signing's order.
    auto first = std::find(names.begin(), names.end(), "apiKey");
    ASSERT_LE(first + 5, names.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 5), signing);
    EXPECT_EQ(sim.simGet("requests"), json::array());

    // A host that no_proxy names is reached directly.
    for (const char* noProxy : {"127.0.0.1", "*"}) {
        // Both the exact host and the wildcard are expected to bypass the proxy: the proxy's count
        // stays at 1 while the sim gets both posts.
        ScopedEnv http("http_proxy", proxy.url());
        ScopedEnv bypass("no_proxy", std::string(noProxy));
        EXPECT_EQ(ov.sendTest("direct"), "direct") << noProxy;
    }
    EXPECT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(sim.simGet("requests").size(), 2u);
}

// HTTPS goes through the proxy of https_proxy, in a tunnel the proxy opens (here it refuses).
TEST(OvrinProxy, HttpsGoesThroughTheHttpsProxy) {
    // No TLS server is needed: the proxy refuses the CONNECT, so the post gets no answer and code
    // 0. The one recorded head is the CONNECT line naming host and port.
    RecordingProxy proxy;
    ScopedEnv https("https_proxy", proxy.url());
    ScopedEnv none("no_proxy", std::nullopt);
    ScopedEnv noneUpper("NO_PROXY", std::nullopt);
    TMavCredentials c;
    c.nimboHost = "localhost";
    c.nimboPort = 443;
    LogCapture log;
    TOvrin ov(c, log.delegate());
    EXPECT_EQ(ov.sendTest("x"), "");
    EXPECT_EQ(ov.lastResponseCode(), 0);
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0][0], "CONNECT localhost:443 HTTP/1.1");
}

// ---------------------------------------------------------------------------------------------
// Port 443: HTTPS, with the certificate checked.

struct SelfSignedCertificate {
    // A 2048-bit RSA key and serial 1. The certificate is valid from one minute ago to one hour
    // ahead. Subject and issuer are both CN=localhost, which makes it self-signed, and the
    // subjectAltName carries the same DNS name for host-name checks. It is signed with SHA-256.
    SelfSignedCertificate() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSignedCertificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // BIO_get_mem_data points into the memory BIO's own buffer, so the text is copied into out
    // before BIO_free.
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(size));
        BIO_free(bio);
        return out;
    }
    EVP_PKEY* key;
    X509* cert;
};

// Binding port 443 usually needs privileges, so the test skips where it cannot. SSL_CERT_DIR
// points at an empty folder, leaving SSL_CERT_FILE as the only source of trust. Trusting the
// server's own certificate, the post is echoed and logged with an https URL that has no port.
// Trusting another certificate, the handshake fails with code 0 and the handler never runs, so
// served stays at 1.
TEST(OvrinHttps, Port443SpeaksTlsAndChecksTheCertificate) {
    SelfSignedCertificate certificate;
    httplib::SSLServer server(certificate.cert, certificate.key);
    std::atomic<int> served{0};
    server.Post("/api/test", [&](const httplib::Request& req, httplib::Response& res) {
        ++served;
        res.set_content(req.body, "text/plain");
    });
    if (!server.bind_to_port("127.0.0.1", 443))
        GTEST_SKIP() << "port 443 cannot be bound here";
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    TestDir dir;
    writeFile(dir / "trusted.pem", certificate.pem());
    // A second, unrelated certificate for the same name, whose key did not sign the server's
    // certificate.
    writeFile(dir / "other.pem", SelfSignedCertificate().pem());
    makeDirs(dir / "nocerts");
    TMavCredentials c;
    c.nimboHost = "localhost";
    c.nimboPort = 443;
    LogCapture log;
    auto ov = std::make_unique<TOvrin>(c, log.delegate());
    {
        // Signed over the https URL.
        ScopedEnv file("SSL_CERT_FILE", dir / "trusted.pem");
        ScopedEnv folder("SSL_CERT_DIR", dir / "nocerts");
        EXPECT_EQ(ov->sendTest("over tls"), "over tls");
        EXPECT_EQ(ov->lastResponseCode(), 200);
        EXPECT_TRUE(log.contains("POST https://localhost/api/test"));
    }
    {
        ScopedEnv file("SSL_CERT_FILE", dir / "other.pem");
        ScopedEnv folder("SSL_CERT_DIR", dir / "nocerts");
        EXPECT_EQ(ov->sendTest("refused"), "");
        EXPECT_EQ(ov->lastResponseCode(), 0);
        EXPECT_TRUE(log.contains("SSL server verification failed"));
    }
    EXPECT_EQ(served, 1);
    ov.reset();  // its kept connection would hold the server's stop
    server.stop();
    serving.join();
}

}  // namespace

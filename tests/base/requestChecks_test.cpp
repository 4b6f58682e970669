/*
 * Tests the request guards: raw header values read from a request head, a loopback-only host check
 * with a well-formed port, and URL-to-origin normalisation. It also tests whether an origin,
 * referer and site value admit a request. The policy is built from the agent's port, the vendor
 * page and extra origins, and judges claims made with ClaimOf.
 */
#include "mavRequestChecks.h"

#include <gtest/gtest.h>

TEST(RequestChecks, HeaderValuesAreTakenAsSent) {
    const std::string head =
        "GET /info HTTP/1.1\r\nhost: localhost%00.evil.com\r\nX: 1\r\nHOST:  [::1]:8028 \r\n"
        "Referer: http://a/\r\n\r\n";
    // Names match regardless of case and repeats come back in order. Values are trimmed but not
    // decoded, so "%00" and a real zero byte both stay in place.
    EXPECT_EQ(RawHeaderValues(head, "Host"),
              (std::vector<std::string>{"localhost%00.evil.com", "[::1]:8028"}));
    EXPECT_EQ(RawHeaderValues(head, "referer"), (std::vector<std::string>{"http://a/"}));
    EXPECT_TRUE(RawHeaderValues(head, "Origin").empty());
    // The request line is no header, whatever it holds.
    EXPECT_TRUE(RawHeaderValues("Host: x\r\n\r\n", "Host").empty());
    const std::string withNul("GET / HTTP/1.1\r\nHost: localhost\0.evil\r\n\r\n", 39);
    EXPECT_EQ(RawHeaderValues(withNul, "Host")[0], std::string("localhost\0.evil", 15));
}

TEST(RequestChecks, OnlyLoopbackHostsWithANumericPortAreServed) {
    for (const char* host :
         {"localhost", "LocalHost:8028", "127.0.0.1", "127.0.0.1:80", "[::1]", "[::1]:8028",
          "page.localhost", "a.b.localhost:1", "localhost.", "localhost.:8028"})
        EXPECT_TRUE(IsAllowedHost(host)) << host;
    // Rejected: other loopback addresses and empty or extra labels. A port that is empty, signed,
    // non-numeric, repeated or over 65535 is rejected too, as are a path, a space and anything
    // after the bracket.
    for (const char* host :
         {"", "example.com", "localhost.example.com", "evillocalhost", "127.0.0.2", "0.0.0.0",
          "[::2]", "[::1]x", "[::1", "192.168.1.2:8028", ".localhost", "localhost:evil",
          "localhost:", "localhost:80:80", "localhost:123456", "localhost%00.evil.com",
          "a..localhost", "local host", "127.0.0.1:8028/x", "localhost:+80"})
        EXPECT_FALSE(IsAllowedHost(host)) << host;
    EXPECT_FALSE(IsAllowedHost(std::string("localhost\0.evil.com", 19)));
}

TEST(RequestChecks, OriginsAreNormalised) {
    struct Case {
        const char* url;
        const char* origin;  // nullptr: no origin
    } cases[] = {
        {"https://Example.COM:443/path?q", "https://example.com"},
        {"http://example.com:80", "http://example.com"},
        {"http://localhost:8028/app/index.html", "http://localhost:8028"},
        {"HTTP://[::1]:8028/", "http://[::1]:8028"},
        {"https://www.plovik.example", "https://www.plovik.example"},
        {"null", nullptr},
        {"file:///home/x.html", nullptr},
        {"http://user@evil.com@localhost:8028/", nullptr},
        {"http://localhost:99999/", nullptr},
        {"http:///x", nullptr},
    };
    for (const auto& c : cases) {
        // The scheme and host are lower-cased, and the default port (443 for https, 80 for http)
        // and the path are dropped. "null", file URLs, user info, an out-of-range port and an
        // empty host give no origin.
        auto o = OriginOf(c.url);
        if (c.origin)
            EXPECT_EQ(o.value_or("<none>"), c.origin) << c.url;
        else
            EXPECT_FALSE(o) << c.url;
    }
}

TEST(RequestChecks, PolicyAdmitsLocalProgramsTheAgentsPageTheVendorAndTheConfigured) {
    // "not an origin" among the extra origins does not stop construction.
    const TOriginPolicy policy(8028, "https://www.plovik.example/",
                               {"http://intranet.example:8080", "not an origin"});
    using C = TOriginPolicy::TClaim;
    // Arguments are origin, referer and site value, and any of them may be absent.
    auto claim = [](std::optional<std::string> origin, std::optional<std::string> referer,
                    std::optional<std::string> site) { return TOriginPolicy::ClaimOf(origin, referer, site); };
    struct Case {
        C claim;
        bool admitted;
    } cases[] = {
        {claim({}, {}, {}), true},  // curl and other local programs
        {claim({}, {}, "none"), true},
        {claim({}, {}, "same-origin"), true},
        {claim({}, {}, "cross-site"), false},
        // A page on another port of the loopback is "same-site": not the agent's page.
        {claim({}, {}, "same-site"), false},
        {claim({}, {}, ""), false},
        {claim({}, {}, "same-origin-ish"), false},  // a value no browser sends yet
        {claim({}, {}, "None"), false},
        {claim({}, "http://localhost:8028/app/", "same-site"), true},
        {claim({}, "http://localhost:9000/", "same-site"), false},
        {claim("http://localhost:9000", {}, "same-site"), false},
        {claim("https://www.plovik.example", {}, "same-site"), true},
        {claim("http://localhost:8028", {}, {}), true},
        {claim("http://127.0.0.1:8028", {}, {}), true},
        {claim("http://[::1]:8028", {}, {}), true},
        {claim("http://localhost:9000", {}, {}), false},  // another local server
        {claim("https://localhost:8028", {}, {}), false},
        {claim("https://www.plovik.example", {}, {}), true},
        {claim("https://WWW.plovik.example:443", {}, {}), true},
        {claim("http://www.plovik.example", {}, {}), false},
        {claim("http://intranet.example:8080", {}, {}), true},
        {claim("https://evil.example", "https://www.plovik.example/", {}), false},
        {claim("null", {}, {}), false},
        {claim("", {}, {}), false},
        {claim({}, "https://www.plovik.example/search?q=1", "cross-site"), true},
        {claim({}, "https://evil.example/page", {}), false},
        {claim({}, "about:blank", {}), false},
    };
    // An origin decides when present, so an unlisted origin is refused even with the vendor
    // referer. Without one, a referer from the agent's page or the vendor is admitted even when
    // the site value is same-site or cross-site. With neither, only an absent site value, "none"
    // or "same-origin" pass, matched exactly. Loopback origins must use http and the agent's port.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(policy.admits(cases[i].claim), cases[i].admitted) << "case " << i;
}

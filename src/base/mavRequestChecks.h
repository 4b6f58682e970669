// Checks on what a request says about where it comes from: the Host header as the client sent
// it, and the origin a browser names in Origin, Referer or Sec-Fetch-Site. Pure functions over
// text, so they can be tested and fuzzed on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The values of every header line called name (any letter case) in a raw request head (request
// line and header lines, CR LF separated), each without the blanks around it, byte for byte as
// sent: no percent-decoding, nothing cut at a NUL.
std::vector<std::string> RawHeaderValues(std::string_view rawHead, std::string_view name);

// A Host value the agent serves: localhost, a name ending in .localhost, 127.0.0.1 or [::1]
// (names in any letter case, an optional trailing dot), each with an optional numeric port.
// Anything else, the empty value included, is refused.
bool IsAllowedHost(std::string_view host);

// The origin of a URL or of an Origin header: lower-case scheme and host, the port only when it
// is not the scheme's default ("https://Example.COM:443/x" -> "https://example.com"). nullopt
// for text that has no http(s) origin ("null", "file:///x", a bare word).
std::optional<std::string> OriginOf(std::string_view url);

// Who may call the agent from a browser page.
class TOriginPolicy {
  public:
    // port: the agent's own port (its page is served on it); vendorUrl: the vendor site;
    // extra: further origins the user allowed (texts that are no origin are ignored).
    TOriginPolicy(int port, std::string_view vendorUrl, const std::vector<std::string>& extra);

    bool allows(std::string_view origin) const;

    // What a request's headers say: the origin that must be allowed, if any. A request with an
    // Origin header names that; without one, the origin of its Referer; without both, a
    // "Sec-Fetch-Site" other than "none" or "same-origin" stands for an unknown page.
    struct TClaim {
        bool browser = false;  // Origin, Referer, or such a Sec-Fetch-Site was sent
        std::string origin;    // as sent (Origin) or derived (Referer); empty when unknown
    };
    static TClaim ClaimOf(const std::optional<std::string>& originHeader,
                          const std::optional<std::string>& refererHeader,
                          const std::optional<std::string>& secFetchSite);
    // True when the request may be served: no browser claim, or an allowed origin.
    bool admits(const TClaim& claim) const;

  private:
    int port_;
    std::vector<std::string> allowed_;  // normalised origins
};

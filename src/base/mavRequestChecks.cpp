/*
 * Decides whether an HTTP request may be served from its Host and browser-origin headers.
 * RawHeaderValues pulls header values out of the raw request head, and IsAllowedHost accepts only
 * loopback host names. OriginOf, parseOrigin and originText reduce a URL to a canonical scheme, a
 * lower-cased host and a port written only when it is not the default. TOriginPolicy keeps
 * canonical allowed origins, ClaimOf turns the Origin, Referer and Sec-Fetch-Site headers into a
 * claim, and admits passes non-browser requests and browser requests whose origin is allowed.
 */
#include "mavRequestChecks.h"
#include "mavText.h"

#include <algorithm>

namespace {

char lower(char c) {
    // Lowers ASCII letters only, independent of the C locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// 0..65535 written with 1 to 5 digits.
bool isPort(std::string_view s) {
    // At most five digits keeps value small; "65536" fails the range check, while "08080" passes
    // as 8080.
    if (s.empty() || s.size() > 5)
        return false;
    long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

bool isLabel(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// localhost, or labels followed by .localhost; name already lower-cased, without a port.
bool isLocalhostName(std::string_view name) {
    // One trailing dot is dropped, so "localhost." and "a.localhost." count like their dotless
    // forms.
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name == "localhost")
        return true;
    constexpr std::string_view suffix = ".localhost";
    // The name must be longer than the suffix, so ".localhost" alone is rejected and
    // "app.localhost" is accepted.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    std::string_view labels = name.substr(0, name.size() - suffix.size());
    for (size_t start = 0;;) {
        size_t dot = labels.find('.', start);
        // Each dot-separated label must be non-empty, so "a..localhost" fails.
        if (!isLabel(labels.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

struct TUrlOrigin {
    std::string scheme, host;
    int port = 0;
};

std::optional<TUrlOrigin> parseOrigin(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    TUrlOrigin o;
    o.scheme = lowered(url.substr(0, sep));
    if (o.scheme != "http" && o.scheme != "https")
        return std::nullopt;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // A userinfo part, as in "user@host", makes the URL unusable as an origin.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = authority, port;
    // A bracketed IPv6 host keeps its brackets, and only a colon may follow the closing bracket.
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos)
        return std::nullopt;
    o.host = lowered(host);
    const int defaultPort = o.scheme == "https" ? 443 : 80;
    if (port.empty()) {
        o.port = defaultPort;
    } else {
        if (!isPort(port))
            return std::nullopt;
        // stoi cannot overflow here, because isPort allowed at most five digits and a value of at
        // most 65535.
        o.port = std::stoi(std::string(port));
    }
    return o;
}

std::string originText(const TUrlOrigin& o) {
    const int defaultPort = o.scheme == "https" ? 443 : 80;
    std::string text = o.scheme + "://" + o.host;
    if (o.port != defaultPort)
        text += ":" + std::to_string(o.port);
    return text;
}

}  // namespace

std::vector<std::string> RawHeaderValues(std::string_view rawHead, std::string_view name) {
    std::vector<std::string> values;
    // Starts at the first newline, so the request line is skipped; a head without any newline
    // yields no values.
    size_t start = rawHead.find('\n');  // the request line is no header
    while (start != std::string_view::npos && start + 1 < rawHead.size()) {
        ++start;
        size_t end = rawHead.find('\n', start);
        std::string_view line = rawHead.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const size_t colon = line.find(':');
        // Names compare case-insensitively and every matching line is collected, so a repeated
        // header gives several values in order.
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name))
            values.emplace_back(TrimBlanks(line.substr(colon + 1)));
        start = end;
    }
    return values;
}

bool IsAllowedHost(std::string_view host) {
    if (host.empty())
        return false;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        // The only bracketed host accepted is [::1], with an optional valid port.
        if (close == std::string_view::npos || host.substr(0, close + 1) != "[::1]")
            return false;
        std::string_view rest = host.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
    }
    std::string_view name = host;
    if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
        // A colon must be followed by a valid port, so "localhost:" and "localhost:99999" are
        // refused.
        if (!isPort(host.substr(colon + 1)))
            return false;
        name = host.substr(0, colon);
    }
    const std::string n = lowered(name);
    return n == "127.0.0.1" || isLocalhostName(n);
}

std::optional<std::string> OriginOf(std::string_view url) {
    auto o = parseOrigin(TrimBlanks(url));
    if (!o)
        return std::nullopt;
    return originText(*o);
}

TOriginPolicy::TOriginPolicy(int port, std::string_view vendorUrl,
                             const std::vector<std::string>& extra)
    : port_(port) {
    // Entries that do not parse as http or https origins are dropped without error.
    if (auto v = OriginOf(vendorUrl))
        allowed_.push_back(*v);
    for (const auto& e : extra)
        if (auto o = OriginOf(e))
            allowed_.push_back(*o);
}

bool TOriginPolicy::allows(std::string_view origin) const {
    auto o = parseOrigin(origin);
    if (!o)
        return false;
    // The agent's own page: plain HTTP on the agent's port under a loopback name.
    const std::string hostPort = o->host + ":" + std::to_string(o->port);
    // hostPort always carries an explicit port, as in "localhost:8080" or "[::1]:8080", and
    // IsAllowedHost accepts both forms.
    if (o->scheme == "http" && o->port == port_ && IsAllowedHost(hostPort))
        return true;
    const std::string text = originText(*o);
    // Compares canonical texts, so letter case and an explicit default port make no difference.
    return std::find(allowed_.begin(), allowed_.end(), text) != allowed_.end();
}

TOriginPolicy::TClaim TOriginPolicy::ClaimOf(const std::optional<std::string>& originHeader,
                                             const std::optional<std::string>& refererHeader,
                                             const std::optional<std::string>& secFetchSite) {
    TClaim claim;
    // Checks Origin first, then a non-blank Referer, then Sec-Fetch-Site. An Origin header counts
    // even when empty, and an unparsable Referer leaves the origin empty.
    if (originHeader) {
        claim.browser = true;
        claim.origin = *originHeader;
    } else if (refererHeader && !TrimBlanks(*refererHeader).empty()) {
        claim.browser = true;
        claim.origin = OriginOf(*refererHeader).value_or("");
    } else if (secFetchSite) {
        // A browser says where a request comes from without naming the page: only the user
        // typing the address ("none") and the agent's own page ("same-origin") need no allowed
        // origin. "same-site" is any port of the loopback, so it is no page of ours, and a value
        // no browser sends today is not trusted either.
        const std::string_view site = TrimBlanks(*secFetchSite);
        claim.browser = site != "none" && site != "same-origin";
    }
    // With none of the three headers, the claim stays non-browser.
    return claim;
}

bool TOriginPolicy::admits(const TClaim& claim) const {
    // A browser claim with an empty origin is refused, and a non-browser claim is always admitted.
    return !claim.browser || (!claim.origin.empty() && allows(claim.origin));
}

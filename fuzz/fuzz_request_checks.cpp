// The checks on where a request comes from: raw header values, the Host rule, origins, and what
// marks a navigation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mavRequestChecks.h"
#include "navigationCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    static const TOriginPolicy policy(8028, "https://www.plovik.example", {"http://a.example:81"});
    for (const auto& host : RawHeaderValues(head, "Host"))
        (void)IsAllowedHost(host);
    auto first = [&](const char* name) -> std::optional<std::string> {
        auto v = RawHeaderValues(head, name);
        return v.empty() ? std::nullopt : std::optional<std::string>(v[0]);
    };
    const auto claim =
        TOriginPolicy::ClaimOf(first("Origin"), first("Referer"), first("Sec-Fetch-Site"));
    (void)policy.admits(claim);
    (void)IsNavigation(RawHeaderValues(head, "Sec-Fetch-Mode"),
                       RawHeaderValues(head, "Sec-Fetch-Dest"));
    (void)OriginOf(head);
    (void)IsAllowedHost(head);
    return 0;
}

#include "nimboApi.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "nimboSignature.h"

namespace nimbo {

namespace {

const char kJson[] = "application/json; charset=utf-8";
const char kText[] = "text/plain; charset=utf-8";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Splits on '/' and drops empty parts, so leading, trailing and doubled slashes vanish:
// "/api/feed/a1/f1/" gives {"api", "feed", "a1", "f1"}, and "/api//test" matches the same route as
// "/api/test".
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

void answerText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, kText);
}

void answerJson(httplib::Response& res, int status, const nlohmann::json& value) {
    res.status = status;
    res.set_content(dumpJson(value), kJson);
}

std::optional<nlohmann::json> parseObject(const std::string& body) {
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_object())
        return std::nullopt;
    return value;
}

// Keeps the '?' and the query exactly as they stand in the request target, so the signed URL uses
// the client's own spelling of the query; the result is empty when there is no query.
std::string queryOf(const httplib::Request& req) {
    size_t q = req.target.find('?');
    return q == std::string::npos ? "" : req.target.substr(q);
}

// The account that signed the request, or nullptr when the signature does not hold.
const Account* signer(const Store& store, const httplib::Request& req) {
    // A missing header is treated like a wrong signature, which the caller answers with 401.
    for (const char* name : {"apiKey", "nimboId", "timeStamp", "signature", "authVersion"})
        if (!req.has_header(name))
            return nullptr;
    const Account* account =
        store.findAccount(req.get_header_value("apiKey"), req.get_header_value("nimboId"));
    if (!account)
        return nullptr;
    // Built from the Host header the client sent, so the client must sign with the same host and
    // port it used in that header.
    const std::string url = "http://" + req.get_header_value("Host") + req.path + queryOf(req);
    const std::string input =
        signatureInput(req.get_header_value("authVersion"), req.method, url, account->nimboId,
                       req.body, req.get_header_value("timeStamp"));
    return sameSignature(hmacSha1Hex(account->apiSecret, input), req.get_header_value("signature"))
               ? account
               : nullptr;
}

nlohmann::json profileOf(const Store& store, const Account& account) {
    return {{"id", account.agentId},
            {"email", account.email},
            {"feather", account.feather},
            {"firstName", account.firstName},
            {"lastName", account.lastName},
            {"ownedFeeds", store.feedsOf(account)},
            {"customJSON", {{"allowedSkypeAccounts", account.allowedSkypeAccounts}}}};
}

// Compares lower-cased texts, so "Alice.B" matches an allowed "alice.b". An empty or absent header
// never matches, even when the list holds an empty name.
bool allowsChatAccount(const Account& account, const std::string& handle) {
    const std::string wanted = lower(handle);
    return !handle.empty() &&
           std::any_of(account.allowedSkypeAccounts.begin(), account.allowedSkypeAccounts.end(),
                       [&](const std::string& allowed) { return lower(allowed) == wanted; });
}

class Api {
  public:
    explicit Api(Store& store) : store_(store) {}

    void serve(const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/sim/", 0) == 0) {
            serveSim(req, res);
            return;
        }
        // Recorded before any fault is applied, so a request that is dropped or delayed still
        // shows in /sim/requests.
        RecordedRequest record{req.method, req.path, req.target, {}, req.body};
        if (Connection* c = currentConnection()) {
            record.headers = c->headerLines();
            record.connection = c->number();
        }
        store_.recordRequest(std::move(record));

        // Taking a fault uses up one of its times, even when the fault only delays or only carries
        // a message.
        std::optional<Fault> fault = store_.takeFault(req.path);
        if (fault && fault->delayMs > 0)
            store_.sleepFor(std::chrono::milliseconds(fault->delayMs));
        if (fault && fault->drop) {
            if (Connection* c = currentConnection())
                c->drop();
            return;
        }
        // A status fault answers with an empty body unless it has a message, and the request never
        // reaches the signature check.
        if (fault && fault->status > 0) {
            res.status = fault->status;
            if (!fault->message.empty())
                answerJson(res, fault->status, {{"message", fault->message}});
            return;
        }
        // A fault with neither drop nor status still passes its message on, and only the import
        // route puts that message in its answer.
        serveApi(req, res, fault ? fault->message : "");
    }

  private:
    void serveApi(const httplib::Request& req, httplib::Response& res,
                  const std::string& importMessage) {
        std::vector<std::string> p = segments(req.path);
        if (p.empty() || p[0] != "api") {
            answerText(res, 404, "Not found");
            return;
        }
        // The signature is checked before the route is matched, so an unsigned request to an
        // unknown /api path gets 401, not 404.
        const Account* account = signer(store_, req);
        if (!account) {
            answerText(res, 401, "Bad signature");
            return;
        }
        p.erase(p.begin());
        const bool post = req.method == "POST";
        // True when exactly two segments follow position at and they are the signer's agentId and
        // feather. For example, with p = {"content", "post", "a1", "f1"}, agentPath(2) checks "a1"
        // and "f1".
        const auto agentPath = [&](size_t at) {
            return p.size() == at + 2 && p[at] == account->agentId && p[at + 1] == account->feather;
        };

        if (post && p == std::vector<std::string>{"agent", "token", "signin"})
            signIn(*account, req, res);
        else if (post && p == std::vector<std::string>{"test"})
            res.set_content(req.body, req.get_header_value("Content-Type").empty()
                                          ? kText
                                          : req.get_header_value("Content-Type").c_str());
        else if (req.method == "GET" && p.size() == 3 && p[0] == "agent")
            agentPath(1) ? answerJson(res, 200, profileOf(store_, *account))
                         : answerText(res, 404, "No such agent");
        else if (post && p.size() == 3 && p[0] == "feed")
            agentPath(1) ? saveFeed(*account, req, res) : answerText(res, 404, "No such agent");
        else if (post && p.size() == 4 && p[0] == "content" &&
                 (p[1] == "post" || p[1] == "import" || p[1] == "delete")) {
            if (!agentPath(2))
                answerText(res, 404, "No such agent");
            else if (p[1] == "post")
                postItem(*account, req, res);
            else if (p[1] == "import")
                importItems(*account, req, res, importMessage);
            else
                deleteItems(*account, req, res);
        } else {
            answerText(res, 404, "Not found");
        }
    }

    void signIn(const Account& account, const httplib::Request& req, httplib::Response& res) {
        auto body = parseObject(req.body);
        const auto text = [&](const char* key) {
            auto it = body->find(key);
            return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // The lambda runs only after body is known to hold a value, because the first test
        // short-circuits. A member that is missing or not a string reads as empty text.
        if (!body || text("agentId") != account.agentId || text("token") != account.accessToken) {
            answerText(res, 403, "Sign-in refused");
            return;
        }
        answerJson(res, 200, profileOf(store_, account));
    }

    void saveFeed(const Account& account, const httplib::Request& req, httplib::Response& res) {
        auto feed = parseObject(req.body);
        // Also 400 when the body is not a JSON object or "uri" is not a string.
        if (!feed || !feed->contains("uri") || !(*feed)["uri"].is_string()) {
            answerText(res, 400, "Feed.uri missing");
            return;
        }
        bool created = false;
        nlohmann::json stored = store_.saveFeed(account, std::move(*feed), created);
        answerJson(res, created ? 201 : 200, stored);
    }

    static bool isItem(const nlohmann::json& item) {
        return item.is_object() && item.contains("url") && item["url"].is_string();
    }

    void postItem(const Account& account, const httplib::Request& req, httplib::Response& res) {
        auto item = parseObject(req.body);
        // The url check comes before the chat-account check, so a malformed item gets 400 even
        // from a chat account that is not allowed.
        if (!item || !isItem(*item)) {
            answerText(res, 400, "ContentItem.url missing");
            return;
        }
        // The chat account an item comes from is the one the agent names in the
        // "skypeHandle" header line before it transmits.
        if (!allowsChatAccount(account, req.get_header_value("skypeHandle"))) {
            answerText(res, 403, "Chat account not allowed");
            return;
        }
        // saveItems returns the items with their ids, so front() is the item just stored.
        answerJson(res, 201, store_.saveItems(account, {std::move(*item)}).front());
    }

    void importItems(const Account& account, const httplib::Request& req, httplib::Response& res,
                     const std::string& message) {
        auto body = parseObject(req.body);
        // A single item without a string url rejects the whole batch, and nothing is stored.
        if (!body || !body->contains("items") || !(*body)["items"].is_array() ||
            !std::all_of((*body)["items"].begin(), (*body)["items"].end(), isItem)) {
            answerText(res, 400, "Items missing");
            return;
        }
        std::vector<nlohmann::json> items((*body)["items"].begin(), (*body)["items"].end());
        // Counted before the items are moved into the store, so duplicates in the batch still
        // count: two items with the same url give accepted 2 but leave one stored item.
        const size_t count = items.size();
        store_.saveItems(account, std::move(items));
        nlohmann::json answer = {{"accepted", count}};
        if (!message.empty())
            answer["message"] = message;
        answerJson(res, 202, answer);
    }

    void deleteItems(const Account& account, const httplib::Request& req, httplib::Response& res) {
        auto body = parseObject(req.body);
        const nlohmann::json* list =
            body && body->contains("urlList") ? &(*body)["urlList"] : nullptr;
        if (!list || !list->is_array() ||
            !std::all_of(list->begin(), list->end(),
                         [](const nlohmann::json& url) { return url.is_string(); })) {
            answerText(res, 400, "urlList missing");
            return;
        }
        std::vector<std::string> urls(list->begin(), list->end());
        // Counts only urls that matched one of this account's items, and a url listed twice counts
        // once: ["a", "a", "zz"] with only "a" stored gives deleted 1.
        answerJson(res, 200, {{"deleted", store_.deleteItems(account, urls)}});
    }

    void serveSim(const httplib::Request& req, httplib::Response& res) {
        const bool get = req.method == "GET";
        // These routes never reach the recording or fault code in serve.
        if (get && req.path == "/sim/items") {
            answerJson(res, 200, store_.allItems());
        } else if (get && req.path == "/sim/feeds") {
            answerJson(res, 200, store_.allFeeds());
        } else if (get && req.path == "/sim/requests") {
            answerJson(res, 200, store_.requests());
        } else if (!get && req.path == "/sim/reset") {
            store_.reset();
            answerJson(res, 200, nlohmann::json::object());
        } else if (!get && req.path == "/sim/fault") {
            addFault(req, res);
        } else {
            answerText(res, 404, "Not found");
        }
    }

    // Each member falls back to its default when absent. A member of the wrong type makes value()
    // throw, e.g. "status": "500", and that throw becomes the 400 answer below.
    void addFault(const httplib::Request& req, httplib::Response& res) {
        auto body = parseObject(req.body);
        Fault fault;
        try {
            if (!body)
                throw std::runtime_error("the fault must be a JSON object");
            fault.path = body->value("path", "");
            fault.status = body->value("status", 0);
            fault.delayMs = body->value("delayMs", 0);
            fault.drop = body->value("drop", false);
            fault.message = body->value("message", "");
            fault.times = body->value("times", 1);
        } catch (const std::exception& e) {
            answerText(res, 400, std::string("Bad fault: ") + e.what());
            return;
        }
        // A times of 0, or any value below -1, is refused; -1 means the fault is never used up. A
        // status of 0 means the fault sets no status.
        if (fault.times == 0 || fault.times < -1 || fault.delayMs < 0 || fault.status < 0 ||
            fault.status > 999) {
            answerText(res, 400,
                       "Bad fault: times must be -1 or at least 1, delayMs and status "
                       "between 0 and their limits");
            return;
        }
        // A path starting with /sim/ could never match, because serve answers those routes before
        // it takes faults.
        if (fault.path.rfind("/sim/", 0) == 0) {
            answerText(res, 400, "Bad fault: the /sim/ routes take no faults");
            return;
        }
        store_.addFault(fault);
        // The answer echoes the fault with its defaults filled in.
        answerJson(res, 200,
                   {{"path", fault.path},
                    {"status", fault.status},
                    {"delayMs", fault.delayMs},
                    {"drop", fault.drop},
                    {"message", fault.message},
                    {"times", fault.times}});
    }

    Store& store_;
};

}  // namespace

void installRoutes(httplib::Server& server, Store& store) {
    // Shared by the two handlers and kept alive by their copies for as long as the server holds
    // them.
    auto api = std::make_shared<Api>(store);
    const auto handler = [api](const httplib::Request& req, httplib::Response& res) {
        api->serve(req, res);
    };
    // The pattern matches every path, so all routing happens in Api::serve; no handler is
    // registered here for methods other than GET and POST.
    server.Get(".*", handler);
    server.Post(".*", handler);
}

}  // namespace nimbo

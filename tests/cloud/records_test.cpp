/*
 * Checks how the cloud record types read themselves from JSON text and write themselves back.
 * Credentials are lenient: unreadable text or members give empty fields, and their JSON still
 * holds all eight keys, with a masked form that hides the two secrets. Feeds, agents, authors and
 * their lists are strict: a missing required member throws std::runtime_error, while a feed list
 * treats non-array text as empty. The writing tests pin the exact text, including escaped slashes
 * and how non-ASCII bytes come out.
 */
#include <gtest/gtest.h>

#include "mavCredentials.h"
#include "ovAgent.h"
#include "ovAuthor.h"
#include "ovAuthorList.h"
#include "ovFeed.h"
#include "ovFeedList.h"
#include "ovJson.h"

namespace {

// The eight member names that every credentials JSON must hold, used to check asJson after broken
// input.
const char* const kCredentialKeys[] = {"agentId",   "feather", "accessToken", "apiKey",
                                       "apiSecret", "nimboId", "nimboHost",   "nimboPort"};

TEST(Credentials, EmptyOrBrokenTextGivesEmptyFieldsAndStillAllMembers) {
    // The cases are empty text, an empty object, text that is not JSON and a JSON array; each must
    // give the same empty record without throwing.
    for (const char* text : {"", "{}", "not json", "[1]"}) {
        SCOPED_TRACE(text);
        TMavCredentials c(text);
        // Concatenating the seven string fields checks that they are all empty in one comparison.
        EXPECT_EQ(c.agentId + c.feather + c.accessToken + c.apiKey + c.apiSecret + c.nimboId +
                      c.nimboHost,
                  "");
        EXPECT_EQ(c.nimboPort, 0);
        // Even after broken input the written JSON parses and has all eight keys, so a reader
        // never meets a missing member.
        nlohmann::json j = nlohmann::json::parse(c.asJson());
        EXPECT_EQ(j.size(), 8u);
        for (const char* key : kCredentialKeys)
            EXPECT_TRUE(j.contains(key)) << key;
        EXPECT_EQ(j["nimboPort"], 0);
    }
}

TEST(Credentials, EachKeyIsReadOnItsOwn) {
    // The port arrives as a JSON string and is still read as the number 8080.
    TMavCredentials c(R"({"agentId":"A1","feather":"F","accessToken":"T","apiKey":"K",
        "apiSecret":"S","nimboId":"N","nimboHost":"cloud.example","nimboPort":"8080"})");
    EXPECT_EQ(c.agentId, "A1");
    EXPECT_EQ(c.feather, "F");
    EXPECT_EQ(c.accessToken, "T");
    EXPECT_EQ(c.apiKey, "K");
    EXPECT_EQ(c.apiSecret, "S");
    EXPECT_EQ(c.nimboId, "N");
    EXPECT_EQ(c.nimboHost, "cloud.example");
    EXPECT_EQ(c.nimboPort, 8080);

    // An unreadable port leaves the port alone and does not disturb the other keys.
    TMavCredentials bad(R"({"apiKey":"K","nimboPort":"eighty","nimboHost":7})");
    EXPECT_EQ(bad.nimboPort, 0);
    EXPECT_EQ(bad.apiKey, "K");
    // A numeric host is turned into its text "7" instead of being dropped.
    EXPECT_EQ(bad.nimboHost, "7");
    // A port of 4294967296, one past the 32-bit unsigned range, is rejected too, leaving 0 rather
    // than a wrapped value.
    EXPECT_EQ(TMavCredentials(R"({"nimboPort":4294967296})").nimboPort, 0);
}

TEST(Credentials, MinimalStyleText) {
    TMavCredentials c;
    // Each field set here tests one escape rule: the slash, the non-ASCII bytes and the embedded
    // quote.
    c.agentId = "a/1";
    c.nimboHost = "caf\xc3\xa9";
    c.apiSecret = "s\"q";
    c.nimboPort = 80;
    EXPECT_EQ(c.asJson(),
              "{\"agentId\":\"a\\/1\",\"feather\":\"\",\"accessToken\":\"\",\"apiKey\":\"\","
              "\"apiSecret\":\"s\\\"q\",\"nimboId\":\"\",\"nimboHost\":\"caf\xc3\xa9\","
              "\"nimboPort\":80}");
    // What it writes, it reads back.
    TMavCredentials back(c.asJson());
    // Reading the written text back restores the slash, the quote and the bytes exactly.
    EXPECT_EQ(back.agentId, c.agentId);
    EXPECT_EQ(back.nimboHost, c.nimboHost);
    EXPECT_EQ(back.apiSecret, c.apiSecret);
    EXPECT_EQ(back.nimboPort, 80);
}

TEST(Credentials, MaskedJsonHidesOnlyTheSecrets) {
    TMavCredentials c;
    c.apiSecret = "topsecret-1";
    c.accessToken = "token-2";
    c.apiKey = "public-key";
    c.feather = "feather-3";
    // Only apiSecret and accessToken are replaced; apiKey and feather still show as they were set.
    const std::string masked = c.asMaskedJson();
    EXPECT_EQ(masked.find("topsecret-1"), std::string::npos);
    EXPECT_EQ(masked.find("token-2"), std::string::npos);
    nlohmann::json j = nlohmann::json::parse(masked);
    // A non-empty secret becomes eight asterisks, whatever its length.
    EXPECT_EQ(j["apiSecret"], "********");
    EXPECT_EQ(j["accessToken"], "********");
    EXPECT_EQ(j["apiKey"], "public-key");
    EXPECT_EQ(j["feather"], "feather-3");
    EXPECT_EQ(j.size(), 8u);

    TMavCredentials empty;
    nlohmann::json e = nlohmann::json::parse(empty.asMaskedJson());
    // An empty secret stays empty rather than becoming asterisks, so the masked form still shows
    // that no secret is set.
    EXPECT_EQ(e["apiSecret"], "");
    EXPECT_EQ(e["accessToken"], "");
    // The unmasked form is untouched by masking.
    EXPECT_NE(c.asJson().find("topsecret-1"), std::string::npos);
}

TEST(Feed, UriIsRequired) {
    // The cases are an empty object, empty text, text that is not JSON, and a feed with other
    // members but no uri; each must throw with the same message.
    for (const char* text : {"{}", "", "garbage", R"({"id":"1","title":"t"})"}) {
        try {
            TOvFeed feed(text);
            // Reaching this line means the constructor did not throw.
            FAIL() << "no error for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Feed.uri missing");
        }
    }
}

TEST(Feed, DefaultsOfMissingMembers) {
    // Only uri is given, and it is kept with its slash and other marks unchanged.
    TOvFeed feed(R"({"uri":"#a/$b;1"})");
    EXPECT_EQ(feed.uri, "#a/$b;1");
    // A missing type member gives feedType "static", not an empty string.
    EXPECT_EQ(feed.feedType, "static");
    EXPECT_EQ(feed.privacy, 0);
    EXPECT_EQ(feed.nimboId + feed.id + feed.source + feed.title + feed.owner, "");

    // The JSON key "type" fills feedType, and privacy given as the string "3" is read as the
    // number 3.
    TOvFeed full(R"({"uri":"u","type":"chat","privacy":"3","id":"F1","title":"T",
        "nimboId":"N","source":"S","owner":"O"})");
    EXPECT_EQ(full.feedType, "chat");
    EXPECT_EQ(full.privacy, 3);
    EXPECT_EQ(full.id, "F1");
}

TEST(Feed, EscapedJsonWithAllMembersAndAnsiTitle) {
    TOvFeed feed;
    feed.uri = "#a/$b;1";
    feed.title = "\xc3\xa9t\xc3\xa9";
    feed.source = "\xc3\xa9";
    feed.privacy = -2;
    EXPECT_EQ(feed.asJson(),
              R"({"nimboId":"","id":"","uri":"#a\/$b;1","source":"\u00e9",)"
              R"("title":"\u00c3\u00a9t\u00c3\u00a9","privacy":-2,"owner":"","type":""})");
}

TEST(FeedList, LookupsByIdAndUri) {
    // Two feeds share the uri chat1, so the lookups by uri show which duplicate wins.
    TOvFeedList list(R"([{"uri":"chat1","id":"ABC"},{"uri":"chat2","id":"x"},
        {"uri":"chat1","id":"later"}])");
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(list.get(1)->id, "x");
    // get takes a zero-based index; 3 is one past the end and gives nullptr.
    EXPECT_EQ(list.get(3), nullptr);
    // getById ignores case, so "abc" finds the feed stored as "ABC", but it needs the whole id:
    // "ab" finds nothing.
    ASSERT_NE(list.getById("abc"), nullptr);
    EXPECT_EQ(list.getById("abc")->uri, "chat1");
    EXPECT_EQ(list.getById("ab"), nullptr);
    ASSERT_NE(list.getByUri("chat1"), nullptr);
    // With two feeds on chat1, getByUri returns the later one, and unlike getById it compares with
    // case.
    EXPECT_EQ(list.getByUri("chat1")->id, "later");
    EXPECT_EQ(list.getByUri("CHAT1"), nullptr);

    // A feed stays under the id it had when it was added.
    auto feed = std::make_unique<TOvFeed>();
    feed->id = "old";
    feed->uri = "chat3";
    // add takes ownership and returns a reference to the stored feed, which the test then changes
    // in place.
    TOvFeed& added = list.add(std::move(feed));
    added.id = "new";
    // The lookup returns the very object that was added, so the list indexes the stored feed and
    // not a copy.
    EXPECT_EQ(list.getById("old"), &added);
    EXPECT_EQ(list.getById("new"), nullptr);
}

TEST(FeedList, AnElementWithoutUriFailsAndNonArraysAreEmpty) {
    // One element without a uri, or one that is not an object at all, makes the whole list fail.
    EXPECT_THROW(TOvFeedList(R"([{"uri":"a"},{"id":"b"}])"), std::runtime_error);
    EXPECT_THROW(TOvFeedList(R"([{"uri":"a"},"text"])"), std::runtime_error);
    // Text that is not an array, including empty text, gives an empty list instead of an error.
    EXPECT_EQ(TOvFeedList("{}").count(), 0);
    EXPECT_EQ(TOvFeedList("").count(), 0);
}

// A complete agent with two owned feeds and a customJSON object; the Agent tests remove members
// from copies of it.
const char kAgent[] = R"({"email":"e@x","firstName":"Ann","lastName":"Lee","feather":"fth",
    "id":"ag1","ownedFeeds":[{"uri":"c1","id":"f1"},{"uri":"c2","id":"f2"}],
    "customJSON":{"allowedSkypeAccounts":["alice","bob"]}})";

TEST(Agent, ReadsItsMembersAndFeeds) {
    TOvAgent agent(kAgent);
    EXPECT_EQ(agent.email, "e@x");
    EXPECT_EQ(agent.firstName, "Ann");
    EXPECT_EQ(agent.lastName, "Lee");
    EXPECT_EQ(agent.feather, "fth");
    EXPECT_EQ(agent.id, "ag1");
    // password is absent from the input and stays empty without an error, so it is not a required
    // member.
    EXPECT_EQ(agent.password, "");
    // ownedFeeds is reached through a pointer and holds the two feeds in input order.
    ASSERT_EQ(agent.ownedFeeds->count(), 2);
    EXPECT_EQ(agent.ownedFeeds->get(1)->uri, "c2");
    // customJSON keeps the nested JSON as given, so arrays inside it can be indexed directly.
    EXPECT_EQ(agent.customJSON["allowedSkypeAccounts"][1], "bob");
}

TEST(Agent, EveryRequiredMemberFailsWhenMissingButCustomJsonIsOptional) {
    // Each pass removes one member from a fresh copy, so each failure is caused by that member
    // alone.
    for (const char* key : {"email", "firstName", "lastName", "feather", "id", "ownedFeeds"}) {
        nlohmann::json j = nlohmann::json::parse(kAgent);
        j.erase(key);
        EXPECT_THROW(TOvAgent agent(j.dump()), std::runtime_error) << key;
    }
    nlohmann::json j = nlohmann::json::parse(kAgent);
    j.erase("customJSON");
    TOvAgent agent(j.dump());
    // Without customJSON the member is an empty JSON object, not null.
    EXPECT_TRUE(agent.customJSON.is_object());
    EXPECT_TRUE(agent.customJSON.empty());
    // Text that is not JSON throws here, unlike credentials, which fall back to empty fields.
    EXPECT_THROW(TOvAgent("garbage"), std::runtime_error);
}

TEST(Author, AllSixMembersAreRequired) {
    const nlohmann::json full = {{"name", "n"},        {"workPhone", "w"},    {"homePhone", "h"},
                                 {"mobilePhone", "m"}, {"emailAddress", "e"}, {"skypeHandle", "s"}};
    // The concatenation "nwhmes" checks, in one comparison, that each field got its own value.
    TOvAuthor a(full.dump());
    EXPECT_EQ(a.name + a.workPhone + a.homePhone + a.mobilePhone + a.emailAddress + a.skypeHandle,
              "nwhmes");
    // Removing each key in turn from a full copy shows that all six are required.
    for (const auto& item : full.items()) {
        nlohmann::json j = full;
        j.erase(item.key());
        EXPECT_THROW(TOvAuthor author(j.dump()), std::runtime_error) << item.key();
    }
}

TEST(Author, ValuesInParameterOrderAndEscapedJson) {
    // The arguments go in the order name, work phone, home phone, mobile phone, email address,
    // handle.
    TOvAuthor a("Ren\xc3\xa9", "1", "2", "3", "r@x", "rene");
    EXPECT_EQ(a.workPhone, "1");
    EXPECT_EQ(a.homePhone, "2");
    EXPECT_EQ(a.mobilePhone, "3");
    EXPECT_EQ(a.emailAddress, "r@x");
    EXPECT_EQ(a.skypeHandle, "rene");
    EXPECT_EQ(a.asJson(), R"({"name":"Ren\u00c3\u00a9","workPhone":"1","homePhone":"2",)"
                          R"("mobilePhone":"3","emailAddress":"r@x","skypeHandle":"rene"})");
}

TEST(AuthorList, ReadsInOrderAndWritesAnArray) {
    TOvAuthorList list(
        R"([{"name":"a","workPhone":"","homePhone":"","mobilePhone":"","emailAddress":"","skypeHandle":"ha"},
            {"name":"b","workPhone":"","homePhone":"","mobilePhone":"","emailAddress":"","skypeHandle":"hb"}])");
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.get(0)->skypeHandle, "ha");
    // asJson writes the list as a JSON array in the same order it was read.
    nlohmann::json back = nlohmann::json::parse(list.asJson());
    ASSERT_TRUE(back.is_array());
    EXPECT_EQ(back[1]["name"], "b");
    // An empty list writes exactly "[]".
    EXPECT_EQ(TOvAuthorList().asJson(), "[]");
    // An element with only a name lacks the other five required members, so the whole list throws.
    EXPECT_THROW(TOvAuthorList(R"([{"name":"a"}])"), std::runtime_error);
}

}  // namespace

/*
 * Checks how TOvContentItem is written to JSON and read back, and how it is built from one message
 * row through TMessageRowLookup or from many rows through TovContentItemCollection. The rows are
 * single SELECTs of literals run on a real SQLite connection, so column names and NULLs behave as
 * they would from a table. Contact and participant look-ups go to CountingSource, which answers
 * from the fixture's maps and counts every call. That lets the tests prove both the fields each
 * row yields and how often a build asks for them.
 */
#include "ovContentItem.h"

#include <gtest/gtest.h>

#include <map>

#include "db/messageDbFixture.h"
#include "mavContact.h"
#include "mavMessageLookup.h"
#include "mavUtils.h"
#include "ovContentItemCollection.h"
#include "ovJson.h"
#include "sqliteDb.h"

namespace {

// ---- Content item JSON

TEST(ContentItemJson, EmptyItemHasOnlyTheAlwaysPresentMembers) {
    // A default item writes exactly eleven members. feeds, tags and source appear only when
    // filled. The timestamp is the seconds followed by "000", so 0 gives "0000".
    TOvContentItem item;
    nlohmann::json j = nlohmann::json::parse(item.asJson());
    for (const char* key : {"nimboId", "id", "url", "title", "text", "plainText", "content",
                            "datePublishedTimeStamp", "owner", "author", "coAuthors"})
        EXPECT_TRUE(j.contains(key)) << key;
    for (const char* key : {"feeds", "tags", "source"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(j.size(), 11u);
    EXPECT_EQ(j["datePublishedTimeStamp"], "0000");
    EXPECT_EQ(j["coAuthors"], nlohmann::json::array());
    EXPECT_TRUE(j["author"].is_object());
}

TEST(ContentItemJson, ListsAndSourceAppearWhenFilled) {
    TOvContentItem item;
    item.datePublished = 42;
    // A list holding one empty string still counts as filled, so the member is written.
    item.feeds = {""};
    item.tags = {"alice", "bob"};
    item.source = "#alice/$bob;1";
    // The first constructor argument is the name and the last is the handle, as the checks below
    // confirm.
    item.coAuthors.add(std::make_unique<TOvAuthor>("B", "", "", "", "", "bob"));
    nlohmann::json j = nlohmann::json::parse(item.asJson());
    EXPECT_EQ(j["datePublishedTimeStamp"], "42000");
    EXPECT_EQ(j["feeds"], nlohmann::json::array({""}));
    EXPECT_EQ(j["tags"], nlohmann::json::array({"alice", "bob"}));
    EXPECT_EQ(j["source"], "#alice/$bob;1");
    EXPECT_EQ(j["coAuthors"][0]["skypeHandle"], "bob");
}

TEST(ContentItemJson, AnsiFormForTitleContentAndAuthorNamesOnly) {
    // A single two-byte UTF-8 character.
    const std::string e = "\xc3\xa9";
    TOvContentItem item;
    item.title = e;
    item.text = e;
    item.plainText = e;
    item.content = e;
    item.owner = e;
    item.author = std::make_unique<TOvAuthor>(e, "", "", "", "", e);
    item.coAuthors.add(std::make_unique<TOvAuthor>(e, "", "", "", "", ""));
    const std::string json = item.asJson();
    nlohmann::json j = nlohmann::json::parse(json);
    const std::string ansi = "\xc3\x83\xc2\xa9";  // é read back from \u00c3\u00a9
    EXPECT_EQ(j["title"], ansi);
    EXPECT_EQ(j["content"], ansi);
    EXPECT_EQ(j["author"]["name"], ansi);
    EXPECT_EQ(j["coAuthors"][0]["name"], ansi);
    EXPECT_EQ(j["text"], e);
    EXPECT_EQ(j["plainText"], e);
    EXPECT_EQ(j["owner"], e);
    EXPECT_EQ(j["author"]["skypeHandle"], e);
    EXPECT_NE(json.find(R"("title":"\u00c3\u00a9")"), std::string::npos);
    EXPECT_NE(json.find(R"("text":"\u00e9")"), std::string::npos);
}

TEST(ContentItemJson, ReadFromJson) {
    // The number 7 in id is read as "7" and the feed 2 as "2". datePublishedTimeStamp is not read,
    // so datePublished stays 0.
    TOvContentItem item(R"({"url":"x0a","nimboId":"N","id":7,"title":"T","text":"X",
        "plainText":"P","content":"C","owner":"O","source":"S","feeds":["f1",2],"tags":["t"],
        "datePublishedTimeStamp":"42000",
        "author":{"name":"a","workPhone":"","homePhone":"","mobilePhone":"","emailAddress":"","skypeHandle":"ha"},
        "coAuthors":[{"name":"b","workPhone":"","homePhone":"","mobilePhone":"","emailAddress":"","skypeHandle":"hb"}]})");
    EXPECT_EQ(item.url, "x0a");
    EXPECT_EQ(item.id, "7");
    EXPECT_EQ(item.title + item.text + item.plainText + item.content + item.owner + item.source,
              "TXPCOS");
    EXPECT_EQ(item.feeds, (std::vector<std::string>{"f1", "2"}));
    EXPECT_EQ(item.tags, (std::vector<std::string>{"t"}));
    EXPECT_EQ(item.datePublished, 0);
    ASSERT_NE(item.author, nullptr);
    EXPECT_EQ(item.author->skypeHandle, "ha");
    ASSERT_EQ(item.coAuthors.count(), 1);
    EXPECT_EQ(item.coAuthors.get(0)->skypeHandle, "hb");
}

TEST(ContentItemJson, UnreadableAuthorsAreDroppedAndUrlIsRequired) {
    // An author with only a name lacks the other members and is dropped. A feeds value that is not
    // a list gives an empty list.
    TOvContentItem item(R"({"url":"x1","author":{"name":"a"},"coAuthors":[{"name":"b"}],
        "feeds":"not a list"})");
    EXPECT_EQ(item.author, nullptr);
    EXPECT_EQ(item.coAuthors.count(), 0);
    EXPECT_TRUE(item.feeds.empty());
    // Still writes an author object and an empty co-author array.
    nlohmann::json j = nlohmann::json::parse(item.asJson());
    EXPECT_TRUE(j["author"].is_object());
    EXPECT_EQ(j["coAuthors"], nlohmann::json::array());

    // An empty object, empty text, non-JSON and JSON without url all give the same message. A url
    // is therefore required, and parse failures have no message of their own.
    for (const char* text : {"{}", "", "nonsense", R"({"title":"t"})"}) {
        try {
            TOvContentItem bad(text);
            FAIL() << "no error for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ContentItem.url missing");
        }
    }
}

// ---- Content item from a Message row

// Look-ups from tables in memory, counting every call that would reach a database.
struct CountingSource : TProfileLookupSource {
    // These point into the fixture, so the maps and counts are shared by every source that
    // lookup's factory makes.
    std::map<std::string, TMavContact>* contacts;
    std::map<std::string, std::string>* participants;
    int* contactCalls;
    int* participantCalls;
    // An unknown chat gives "", which means no participants.
    std::string getParticipants(const std::string& chatName) override {
        ++*participantCalls;
        auto it = participants->find(chatName);
        return it == participants->end() ? "" : it->second;
    }
    // Returns a copy of the stored contact, or nullptr for an unknown handle.
    std::unique_ptr<TMavContact> getContact(const std::string& handle) override {
        ++*contactCalls;
        auto it = contacts->find(handle);
        return it == contacts->end() ? nullptr : std::make_unique<TMavContact>(it->second);
    }
};

// office is stored as workPhone.
TMavContact contact(const std::string& handle, const std::string& name,
                    const std::string& office = "", const std::string& home = "",
                    const std::string& mobile = "") {
    TMavContact c;
    c.skypeHandle = handle;
    c.name = name;
    c.workPhone = office;
    c.homePhone = home;
    c.mobilePhone = mobile;
    return c;
}

class RowMapping : public ::testing::Test {
  protected:
    // Members are built in declaration order, so dir_ exists before db_ is created in it and
    // connection_ opens db_'s file. In the chat "#me/$bob;1", bob and carol are contacts; me and
    // dave are not.
    RowMapping() : db_(dir_.path(), "rows"), connection_(db_.path()) {
        skype_.handle = "me";
        skype_.fullName = "My Full Name";
        contacts_ = {{"bob", contact("bob", "Bob Builder", "1", "2", "3")},
                     {"carol", contact("carol", "Carol C")}};
        participants_ = {{"#me/$bob;1", "me bob carol dave"}};
    }

    std::unique_ptr<TMessageRowLookup> lookup() {
        // The factory is called once per account id it is asked for. accounts_ records each call
        // so tests can count the sources made.
        return std::make_unique<TMessageRowLookup>(&skype_, [this](const std::string& id) {
            accounts_.push_back(id);
            auto s = std::make_unique<CountingSource>();
            s->contacts = &contacts_;
            s->participants = &participants_;
            s->contactCalls = &contactCalls_;
            s->participantCalls = &participantCalls_;
            return s;
        });
    }

    // One row made of literals; the columns are those of a Message row unless changed.
    std::unique_ptr<TSqliteStatement> row(const std::string& columns) {
        // A SELECT of literals with no table. step must give the single row before the item
        // constructor reads its columns.
        auto stmt = connection_.prepare("select " + columns);
        EXPECT_TRUE(stmt->step());
        return stmt;
    }

    static std::string messageRow(const std::string& author, const std::string& chat = "#me/$bob;1",
                                  const std::string& displayname = "'Conv Name'") {
        // The doubled quotes make the guid X'00FFAB' quotes included, which the item turns into
        // the url "x00ffab". displayname is spliced in as an SQL expression, so passing "null"
        // gives a NULL column.
        return "'X''00FFAB''' as guid, 1700000000 as timestamp, 'Disp Name' as from_dispname, "
               "'body &amp; soul' as body_xml, '" +
               author + "' as author, '" + chat + "' as chatname, " + displayname +
               " as displayname";
    }

    TestDir dir_;
    TestProfileDb db_;
    TSqliteConnection connection_;
    CountingSkypeController skype_;
    std::map<std::string, TMavContact> contacts_;
    std::map<std::string, std::string> participants_;
    std::vector<std::string> accounts_;
    int contactCalls_ = 0;
    int participantCalls_ = 0;
};

TEST_F(RowMapping, ColumnsBecomeTheItemsFields) {
    auto l = lookup();
    auto r = row(messageRow("bob"));
    // from_dispname fills title, text and plainText. The tags are the signed-in handle, and one
    // account source is made, for "me".
    TOvContentItem item("own", *l, *r, "");
    EXPECT_EQ(item.url, "x00ffab");
    EXPECT_EQ(item.datePublished, 1700000000);
    EXPECT_EQ(item.title, "Disp Name");
    EXPECT_EQ(item.text, "Disp Name");
    EXPECT_EQ(item.plainText, "Disp Name");
    EXPECT_EQ(item.content, "body &amp; soul");
    EXPECT_EQ(item.owner, "own");
    EXPECT_TRUE(item.feeds.empty());
    EXPECT_EQ(item.source, "");
    EXPECT_EQ(item.tags, std::vector<std::string>{"me"});
    EXPECT_EQ(accounts_, std::vector<std::string>{"me"});

    // A non-empty last argument becomes both the only feed and the source.
    TOvContentItem withFeed("own", *l, *r, "F1");
    EXPECT_EQ(withFeed.feeds, std::vector<std::string>{"F1"});
    EXPECT_EQ(withFeed.source, "F1");
}

// Times are 64-bit: a message of 2040, past the 32-bit end in 2038, keeps its time in the item,
// in the compact rows of a search answer and in their JSON.
TEST_F(RowMapping, ATimePast2038GoesThroughUnchanged) {
    // 2208988800 is above 2147483647, the largest 32-bit signed value. In JSON it becomes
    // "2208988800000".
    const int64_t in2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
    std::string columns = messageRow("bob");
    // "1700000000" is 10 characters long, which is why 10 characters are replaced.
    columns.replace(columns.find("1700000000"), 10, std::to_string(in2040));
    auto l = lookup();
    auto r = row(columns);
    TOvContentItem item("own", *l, *r, "");
    EXPECT_EQ(item.datePublished, in2040);
    EXPECT_EQ(nlohmann::json::parse(item.asJson())["datePublishedTimeStamp"], "2208988800000");

    // A fresh statement, because r has already been stepped; the collection steps this one itself.
    auto rows = connection_.prepare("select " + columns);
    TovContentItemCollection collection("", *l, *rows);
    ASSERT_EQ(collection.Count(), 1);
    EXPECT_EQ(collection.get(0)->datePublished, in2040);
    const nlohmann::json answer = nlohmann::json::parse(collection.SearchAnswerJson(1));
    EXPECT_EQ(answer["items"][0]["datePublishedTimeStamp"], "2208988800000");
}

TEST_F(RowMapping, AuthorIsTheSignedInUserAFoundContactOrTheDisplayName) {
    struct Case {
        std::string authorColumn;
        std::string name, work, home, mobile, handle;
    };
    // An author equal to the signed-in handle gives the full name and no handle. A found contact
    // gives its name, phones and handle. An unknown author falls back to from_dispname with no
    // handle. Email stays empty in every case.
    const Case cases[] = {
        {"me", "My Full Name", "", "", "", ""},
        {"bob", "Bob Builder", "1", "2", "3", "bob"},
        {"zed", "Disp Name", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorColumn);
        auto l = lookup();
        auto r = row(messageRow(c.authorColumn));
        TOvContentItem item("", *l, *r, "");
        ASSERT_NE(item.author, nullptr);
        EXPECT_EQ(item.author->name, c.name);
        EXPECT_EQ(item.author->workPhone, c.work);
        EXPECT_EQ(item.author->homePhone, c.home);
        EXPECT_EQ(item.author->mobilePhone, c.mobile);
        EXPECT_EQ(item.author->emailAddress, "");
        EXPECT_EQ(item.author->skypeHandle, c.handle);
    }
}

TEST_F(RowMapping, CoAuthorsAreTheParticipantsFoundAmongContacts) {
    auto l = lookup();
    auto r = row(messageRow("bob"));
    TOvContentItem item("", *l, *r, "");
    // me and dave are no contacts; bob and carol are, in the participants' order.
    ASSERT_EQ(item.coAuthors.count(), 2);
    // The participants text "me bob carol dave" is split on spaces and keeps its order, so bob
    // comes before carol.
    EXPECT_EQ(item.coAuthors.get(0)->skypeHandle, "bob");
    EXPECT_EQ(item.coAuthors.get(0)->mobilePhone, "3");
    EXPECT_EQ(item.coAuthors.get(1)->name, "Carol C");
}

TEST_F(RowMapping, NoParticipantFoundGivesOneCoAuthorNamedAfterTheConversation) {
    // In "me zed", neither participant is a contact. Each row then gets a single co-author named
    // by its displayname column, and NULL gives an empty name.
    participants_["#me/$zed;2"] = "me zed";
    for (const char* displayname : {"'Conv Name'", "null"}) {
        SCOPED_TRACE(displayname);
        auto l = lookup();
        auto r = row(messageRow("zed", "#me/$zed;2", displayname));
        TOvContentItem item("", *l, *r, "");
        ASSERT_EQ(item.coAuthors.count(), 1);
        EXPECT_EQ(item.coAuthors.get(0)->name,
                  std::string(displayname) == "null" ? "" : "Conv Name");
        EXPECT_EQ(item.coAuthors.get(0)->skypeHandle, "");
    }
    // A row without a displayname column at all behaves as an empty name.
    auto l = lookup();
    // The same chat, but the displayname column is left out.
    auto r =
        row("'X''01''' as guid, 1 as timestamp, 'D' as from_dispname, 'b' as body_xml, "
            "'zed' as author, '#me/$zed;2' as chatname");
    TOvContentItem item("", *l, *r, "");
    ASSERT_EQ(item.coAuthors.count(), 1);
    EXPECT_EQ(item.coAuthors.get(0)->name, "");
}

TEST_F(RowMapping, UnknownSignedInUserMeansNoLookups) {
    // With an empty signed-in handle, no account source is made. The author has an empty name,
    // there are no co-authors, and the tags hold one empty string.
    skype_.handle = "";
    auto l = lookup();
    auto r = row(messageRow("bob"));
    TOvContentItem item("", *l, *r, "");
    ASSERT_NE(item.author, nullptr);
    EXPECT_EQ(item.author->name, "");
    EXPECT_EQ(item.author->skypeHandle, "");
    EXPECT_EQ(item.coAuthors.count(), 0);
    EXPECT_EQ(item.tags, std::vector<std::string>{""});
    EXPECT_EQ(contactCalls_ + participantCalls_, 0);
    EXPECT_TRUE(accounts_.empty());
    // Nor is a chat name needed then.
    auto noChat =
        row("'X''01''' as guid, 1 as timestamp, 'D' as from_dispname, 'b' as body_xml, "
            "'' as author");
    TOvContentItem item2("", *l, *noChat, "");
    EXPECT_EQ(item2.author->name, "My Full Name");  // the empty author column is "me"
}

TEST_F(RowMapping, MissingRequiredColumnsFail) {
    // Each required column is dropped in turn. displayname is not in the list because the item
    // works without it.
    const std::string all[] = {"guid",     "timestamp", "from_dispname",
                               "body_xml", "author",    "chatname"};
    for (const auto& missing : all) {
        std::string columns;
        for (const auto& c : all) {
            if (c == missing)
                continue;
            if (!columns.empty())
                columns += ", ";
            // timestamp gets the number 1 and every other column the text 'zed'.
            columns += (c == "timestamp" ? "1" : "'zed'") + std::string(" as ") + c;
        }
        auto l = lookup();
        auto r = row(columns);
        try {
            TOvContentItem item("", *l, *r, "");
            FAIL() << "no error without " << missing;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Field '" + missing + "' not found");
        }
    }
}

TEST_F(RowMapping, OneBuildAsksEachLookupOnce) {
    // 60 rows over three chats and four authors; the author who is no contact writes under
    // two display names, and the chat without contacts has two conversation names.
    std::string sql;
    const char* authors[] = {"me", "bob", "zed", "carol"};
    const char* chats[] = {"#me/$bob;1", "#me/$zed;2", "#me/$carol;3"};
    // Row i has author authors[i % 4], chat chats[i % 3], from_dispname "Z two" when i % 8 == 2,
    // and displayname C(i % 2). For example, row 2 is zed writing as "Z two" and row 6 is zed
    // writing as "D". Only ten guids exist, so row 13 gets X'03'.
    for (int i = 0; i < 60; ++i) {
        sql += i ? " union all select " : "select ";
        sql += "'X''0" + std::to_string(i % 10) + "''' as guid, " + std::to_string(i) +
               " as timestamp, '" + (i % 8 == 2 ? "Z two" : "D") +
               "' as from_dispname, 'b' as body_xml, '" + authors[i % 4] + "' as author, '" +
               chats[i % 3] + "' as chatname, 'C" + std::to_string(i % 2) + "' as displayname";
    }
    auto stmt = connection_.prepare(sql);
    auto l = lookup();
    TovContentItemCollection collection("", *l, *stmt);
    ASSERT_EQ(collection.Count(), 60);
    // The signed-in handle and full name are each read once per build. One account source is made,
    // and each of the three chats' participants is asked for once.
    EXPECT_EQ(skype_.handleCalls, 1);
    EXPECT_EQ(skype_.fullNameCalls, 1);
    EXPECT_EQ(accounts_.size(), 1u);
    EXPECT_EQ(participantCalls_, 3);
    // bob, zed, carol as authors; me and dave among the participants of the first chat;
    // the other two chats derive nothing new.
    EXPECT_EQ(contactCalls_, 5);
    // Memoized answers are the same answers.
    EXPECT_EQ(collection.get(1)->author->name, "Bob Builder");
    EXPECT_EQ(collection.get(5)->author->name, "Bob Builder");
    // Memoized contact answers do not override each row's own fallback name. Row 1 (chat
    // "#me/$zed;2") gets co-author C1 and row 4 gets C0.
    EXPECT_EQ(collection.get(2)->author->name, "Z two");
    EXPECT_EQ(collection.get(6)->author->name, "D");
    ASSERT_EQ(collection.get(1)->coAuthors.count(), 1);
    EXPECT_EQ(collection.get(1)->coAuthors.get(0)->name, "C1");
    EXPECT_EQ(collection.get(4)->coAuthors.get(0)->name, "C0");
    // Each row carries its own texts.
    EXPECT_EQ(collection.get(59)->datePublished, 59);
    EXPECT_EQ(collection.get(13)->url, "x03");
}

}  // namespace

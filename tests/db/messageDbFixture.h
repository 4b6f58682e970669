// Small real profile databases for the message query and content item tests, and a stand-in
// for the chat-client controller that counts what it is asked.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovControllerBases.h"
#include "profileSchema.h"
#include "testSupport.h"

// One Messages row; body and guid may be null.
struct TestMessage {
    int64_t id = 0;  // 0: let SQLite choose
    std::optional<std::vector<unsigned char>> guid;
    std::string chatname;
    int64_t convoId = 0;
    int64_t timestamp = 0;
    int type = 61;
    std::string author;
    std::string fromDispname;
    std::optional<std::string> body;
};

// Keeps one read-write connection open for the object's lifetime and closes it in the destructor;
// copying is deleted so that handle is closed only once, while readers such as bodiesOf open
// connections of their own.
class TestProfileDb {
  public:
    // Creates <folder>/<account>/main.db with the profile tables.
    TestProfileDb(const std::string& folder, const std::string& account)
        : path_(folder + "/" + account + "/main.db") {
        // The folder is made first because opening with SQLITE_OPEN_CREATE creates the file but
        // not missing parent directories.
        makeDirs(folder + "/" + account);
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot create " + path_);
        exec(kProfileSchemaSql);
    }
    ~TestProfileDb() { sqlite3_close(db_); }
    TestProfileDb(const TestProfileDb&) = delete;
    TestProfileDb& operator=(const TestProfileDb&) = delete;

    const std::string& path() const { return path_; }

    // sqlite3_exec can run several semicolon-separated statements at once, which lets callers
    // create triggers or whole schemas; its error text is copied before sqlite3_free releases it,
    // and the thrown message ends with the failing SQL.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The error pointer can stay null even on failure, hence the fallback text.
            std::string message = error ? error : "error";
            sqlite3_free(error);
            throw std::runtime_error(message + " in " + sql);
        }
    }

    // Values are bound by position 1 to 9 in the order of the column list; each optional field
    // binds NULL when empty.
    void addMessage(const TestMessage& m) {
        Stmt s(db_,
               "insert into Messages (id, guid, chatname, convo_id, timestamp, type, author, "
               "from_dispname, body_xml) values (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (m.id)
            sqlite3_bind_int64(s.stmt, 1, m.id);
        else
            sqlite3_bind_null(s.stmt, 1);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the vector need not outlive the step.
        if (m.guid)
            sqlite3_bind_blob(s.stmt, 2, m.guid->data(), static_cast<int>(m.guid->size()),
                              SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(s.stmt, 2);
        bindText(s.stmt, 3, m.chatname);
        sqlite3_bind_int64(s.stmt, 4, m.convoId);
        sqlite3_bind_int64(s.stmt, 5, m.timestamp);
        sqlite3_bind_int64(s.stmt, 6, m.type);
        bindText(s.stmt, 7, m.author);
        bindText(s.stmt, 8, m.fromDispname);
        // A missing body stores NULL, which differs from an empty string: an empty body stores ''
        // text.
        if (m.body)
            bindText(s.stmt, 9, *m.body);
        else
            sqlite3_bind_null(s.stmt, 9);
        // Throws with SQLite's message when the insert does not finish, for example when a test's
        // trigger raises an abort or a constraint fails.
        s.run();
    }

    void addConversation(int64_t id, const std::string& displayname) {
        Stmt s(db_, "insert into Conversations (id, displayname) values (?, ?)");
        sqlite3_bind_int64(s.stmt, 1, id);
        bindText(s.stmt, 2, displayname);
        s.run();
    }

    // conv_dbid is meant to match a Conversations id; this insert itself does not check that the
    // conversation exists.
    void addChat(const std::string& name, int64_t convoId, const std::string& participants) {
        Stmt s(db_, "insert into Chats (name, conv_dbid, participants) values (?, ?, ?)");
        bindText(s.stmt, 1, name);
        sqlite3_bind_int64(s.stmt, 2, convoId);
        bindText(s.stmt, 3, participants);
        s.run();
    }

    // Phone numbers left out are stored as empty strings, not NULL.
    void addContact(const std::string& skypename, const std::string& fullname,
                    const std::string& office = "", const std::string& home = "",
                    const std::string& mobile = "") {
        Stmt s(db_,
               "insert into Contacts (skypename, fullname, phone_office_normalized, "
               "phone_home_normalized, phone_mobile_normalized) values (?, ?, ?, ?, ?)");
        bindText(s.stmt, 1, skypename);
        bindText(s.stmt, 2, fullname);
        bindText(s.stmt, 3, office);
        bindText(s.stmt, 4, home);
        bindText(s.stmt, 5, mobile);
        s.run();
    }

  private:
    // Finalizes its prepared statement in the destructor, including when run throws.
    struct Stmt {
        Stmt(sqlite3* db, const char* sql) : db(db) {
            if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
                throw std::runtime_error(sqlite3_errmsg(db));
        }
        ~Stmt() { sqlite3_finalize(stmt); }
        // Steps once and accepts only SQLITE_DONE, so a statement that returns a row counts as a
        // failure; it suits inserts only.
        void run() {
            if (sqlite3_step(stmt) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(db));
        }
        sqlite3* db;
        sqlite3_stmt* stmt = nullptr;
    };
    // Passing the byte length keeps embedded zero bytes, and SQLITE_TRANSIENT copies the text.
    static void bindText(sqlite3_stmt* s, int index, const std::string& text) {
        sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }

    std::string path_;
    sqlite3* db_ = nullptr;
};

// The chat "#bob/$alice;1" (conversation 1, "Bob Stone") with messages 1..n from bob: GUID
// AB01, AB02, ... (two bytes), time base + step * i, body "message i".
inline void addBobChat(TestProfileDb& db, int n, int64_t base = 0, int64_t step = 1000) {
    db.addConversation(1, "Bob Stone");
    db.addChat("#bob/$alice;1", 1, "bob alice");
    for (int i = 1; i <= n; ++i) {
        TestMessage m;
        // i is cast to one byte, so with base 1000 and step 1 message 3 gets GUID X'AB03' and
        // timestamp 1003; from 256 on the byte wraps, so message 256 gets AB00 and later GUIDs
        // repeat.
        m.guid = std::vector<unsigned char>{0xab, static_cast<unsigned char>(i)};
        m.chatname = "#bob/$alice;1";
        m.convoId = 1;
        m.timestamp = base + step * i;
        m.author = "bob";
        m.fromDispname = "Bob";
        m.body = "message " + std::to_string(i);
        db.addMessage(m);
    }
}

// The bodies of the database's messages in id order, joined by commas.
inline std::string bodiesOf(const TestProfileDb& db) {
    sqlite3* c = nullptr;
    sqlite3_open_v2(db.path().c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    // The inner query sorts by id before group_concat joins the bodies; NULL bodies are skipped,
    // and an empty table yields NULL, which leaves out empty.
    sqlite3_prepare_v2(c,
                       "select group_concat(body_xml, ',') from (select body_xml from Messages "
                       "order by id)",
                       -1, &s, nullptr);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(c);
    return out;
}

// Counts how often the handle and full name are asked for, so tests can check how often the client
// is queried; each call returns whatever the public fields hold at that moment.
class CountingSkypeController : public TMavSkypeControllerBase {
  public:
    std::string handle;
    std::string fullName;
    int handleCalls = 0;
    int fullNameCalls = 0;

    std::string GetSkypeHandle() override {
        ++handleCalls;
        return handle;
    }
    std::string GetSkypeFullName() override {
        ++fullNameCalls;
        return fullName;
    }
    // Any call throws, so a test that reaches a search through the client fails.
    std::unique_ptr<TOvContentItemCollectionBase> SearchMessages(const std::string&,
                                                                 const std::string&,
                                                                 const std::string&, int64_t,
                                                                 int64_t, int64_t, int64_t,
                                                                 int64_t&) override {
        throw std::runtime_error("not used here");
    }
    // Hands the database controller to the base class's setCacheDbController.
    void useCacheController(std::shared_ptr<TMavSkypeDbControllerBase> controller) {
        setCacheDbController(std::move(controller));
    }
};

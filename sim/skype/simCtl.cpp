/*
 * Runs the control commands of skype-sim: runControl picks a command by args[0] and returns the
 * text it prints, throwing runtime_error on bad use. Settings commands go through updateSettings,
 * while profile commands use a ProfileRef, which is the running client's own profile when a
 * LiveClient is given and otherwise a Profile opened for the signed-in account. LiveClient hooks
 * are called only after the change is stored. runsInClient lists the commands that main sends to
 * the client's socket first. chats, messages, actions and populate are not on that list, so they
 * always run in the calling process.
 */
#include "simCtl.h"

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "historyGenerator.h"
#include "simDb.h"

namespace sim {

namespace {

// Joins args[first..] with single spaces, and gives an empty string when first is past the end;
// for ["signin","bob","Bob","Smith"] and first 2 it gives "Bob Smith".
std::string joinFrom(const std::vector<std::string>& args, size_t first) {
    std::string out;
    for (size_t i = first; i < args.size(); ++i)
        out += (i > first ? " " : "") + args[i];
    return out;
}

// The count includes the command name itself, so "signin HANDLE" needs 2.
void need(const std::vector<std::string>& args, size_t count, const char* usage) {
    if (args.size() < count)
        throw std::runtime_error(std::string("Usage: skype-sim ctl ") + usage);
}

// The whole text must be a number: "12x" stops with used 2 against size 3 and is rejected, and a
// non-number or an out-of-range value throws inside stoll, which sets used to 0 and is rejected
// too.
int64_t number(const std::string& text, const std::string& option) {
    size_t used = 0;
    int64_t value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (...) {
        used = 0;
    }
    if (used != text.size() || text.empty())
        throw std::runtime_error(option + " needs a number, not \"" + text + "\"");
    return value;
}

// The profile a command works on: the running client's session, else the signed-in account.
class ProfileRef {
  public:
    // With a live client it borrows that client's profile and owns nothing; otherwise it opens its
    // own Profile for the account in the settings, which is destroyed together with the ProfileRef
    // at the end of the command.
    ProfileRef(const Paths& paths, LiveClient* live) {
        if (live) {
            profile_ = &live->profile();
            return;
        }
        Settings s = loadSettings(paths);
        if (s.account.empty())
            throw std::runtime_error("No account is signed in (use: signin HANDLE)");
        own_ = std::make_unique<Profile>(paths, s.account, s.fullName);
        profile_ = own_.get();
    }
    Profile* operator->() { return profile_; }

  private:
    std::unique_ptr<Profile> own_;
    Profile* profile_ = nullptr;
};

// Removes every copy of name, not just the first.
void removeName(std::vector<std::string>& list, const std::string& name) {
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

// The options come in pairs after HANDLE, and each value is parsed as a number before the option
// name is checked, so "--foo x" reports a number error. The full name is taken from the settings
// only when HANDLE is the signed-in account; otherwise it stays empty and the generator uses the
// handle. The database is created before the history is generated into it.
std::string populate(const Paths& paths, const std::vector<std::string>& args) {
    need(args, 2, "populate HANDLE --messages N [--chats M] [--contacts K] [--seed S]");
    HistoryOptions o;
    o.account = args[1];
    checkAccountName(o.account);
    bool haveMessages = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (i + 1 >= args.size())
            throw std::runtime_error(option + " needs a value");
        int64_t value = number(args[++i], option);
        if (option == "--messages") {
            o.messages = value;
            haveMessages = true;
        } else if (option == "--chats") {
            o.chats = static_cast<int>(value);
        } else if (option == "--contacts") {
            o.contacts = static_cast<int>(value);
        } else if (option == "--seed") {
            o.seed = static_cast<uint64_t>(value);
        } else {
            throw std::runtime_error("Unknown option " + option);
        }
    }
    if (!haveMessages)
        throw std::runtime_error("populate needs --messages N");
    Settings s = loadSettings(paths);
    o.fullName = s.account == o.account ? s.fullName : "";
    createProfileDatabase(paths, o.account);
    HistoryStats st = generateHistory(paths.accountDb(o.account), o);
    std::ostringstream out;
    out << "Populated " << o.account << ": " << st.messages << " messages (";
    bool first = true;
    for (auto [type, count] : st.messagesByType) {
        out << (first ? "" : ", ") << "type " << type << ": " << count;
        first = false;
    }
    // Fixed notation with precision 1 only changes the double seconds, which prints as, for
    // example, "0.2"; the integer counts are unaffected.
    out.setf(std::ios::fixed);
    out.precision(1);
    out << "), " << st.chats << " chats, " << st.contacts << " contacts in " << st.seconds
        << " s\n";
    return out.str();
}

}  // namespace

// Commands not listed here run in the ctl process even while the client runs.
bool runsInClient(const std::string& command) {
    static const std::set<std::string> commands = {"signin",  "allow",       "deny",
                                                   "contact", "chat",        "receive",
                                                   "send",    "authrequest", "hang-on-shutdown"};
    return commands.count(command) > 0;
}

std::string runControl(const Paths& paths, const std::vector<std::string>& args, LiveClient* live) {
    if (args.empty())
        throw std::runtime_error("No command given (see skype-sim --help)");
    const std::string& command = args[0];

    // When no full name is given, signing in the same handle again keeps its stored full name, and
    // a different handle gets the handle itself. With bob/"Bob S" stored, "signin bob" keeps "Bob
    // S" and "signin carol" gives "carol". A running client keeps its session, which is why the
    // reply says the change applies at the next start.
    if (command == "signin") {
        need(args, 2, "signin HANDLE [FULL NAME]");
        const std::string handle = args[1];
        checkAccountName(handle);
        std::string fullName = joinFrom(args, 2);
        Settings s = updateSettings(paths, [&](Settings& s) {
            if (fullName.empty())
                fullName = s.account == handle && !s.fullName.empty() ? s.fullName : handle;
            s.account = handle;
            s.fullName = fullName;
        });
        createProfileDatabase(paths, handle);
        return "Signed in as " + s.account + " (" + s.fullName + ")" +
               (live ? "; takes effect at the next start" : "") + "\n";
    }
    // The name is removed from both lists before it is appended to one, so it ends up exactly once
    // in one list and the last command wins.
    if (command == "allow" || command == "deny") {
        need(args, 2, "allow|deny NAME");
        std::string name = joinFrom(args, 1);
        bool allow = command == "allow";
        updateSettings(paths, [&](Settings& s) {
            removeName(s.allowed, name);
            removeName(s.denied, name);
            (allow ? s.allowed : s.denied).push_back(name);
        });
        if (live)
            live->accessChanged(name);
        return std::string(allow ? "Allowed " : "Denied ") + name + "\n";
    }
    if (command == "hang-on-shutdown") {
        need(args, 2, "hang-on-shutdown on|off");
        if (args[1] != "on" && args[1] != "off")
            throw std::runtime_error("Usage: skype-sim ctl hang-on-shutdown on|off");
        updateSettings(paths, [&](Settings& s) { s.hangOnShutdown = args[1] == "on"; });
        return "hang-on-shutdown is " + args[1] + "\n";
    }
    if (command == "contact") {
        need(args, 3, "contact HANDLE FULL_NAME [--home P] [--office P] [--mobile P]");
        ProfileRef profile(paths, live);
        User u{args[1], args[2]};
        // A known contact keeps its phone numbers unless an option replaces them. This happens
        // only when the stored record has exactly this handle and the handle is not the account's
        // own.
        auto existing = profile->user(u.handle);
        if (existing && existing->handle == u.handle && u.handle != profile->account()) {
            u.phoneHome = existing->phoneHome;
            u.phoneOffice = existing->phoneOffice;
            u.phoneMobile = existing->phoneMobile;
        }
        for (size_t i = 3; i < args.size(); i += 2) {
            if (i + 1 >= args.size())
                throw std::runtime_error(args[i] + " needs a value");
            if (args[i] == "--home")
                u.phoneHome = args[i + 1];
            else if (args[i] == "--office")
                u.phoneOffice = args[i + 1];
            else if (args[i] == "--mobile")
                u.phoneMobile = args[i + 1];
            else
                throw std::runtime_error("Unknown option " + args[i]);
        }
        // This check comes after the options are parsed, so a bad option is reported first.
        if (u.handle == profile->account())
            throw std::runtime_error("That is the signed-in account");
        profile->setContact(u);
        return "Contact " + u.handle + " (" + u.fullName + ")\n";
    }
    if (command == "chat") {
        need(args, 2, "chat NAME [--topic TOPIC] [HANDLE...]");
        // --topic may appear anywhere after NAME, and every other word is taken as a member
        // handle.
        std::string topic;
        std::vector<std::string> members;
        for (size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--topic") {
                if (i + 1 >= args.size())
                    throw std::runtime_error("--topic needs a value");
                topic = args[++i];
            } else {
                members.push_back(args[i]);
            }
        }
        ProfileRef profile(paths, live);
        Chat chat = profile->createChat(args[1], members, topic);
        return "Chat " + chat.name + " (" + chat.friendlyName + ")\n";
    }
    if (command == "messages") {
        need(args, 2, "messages HANDLE [--chat CHAT] [--limit N]");
        // It reads the account's database file directly, opened without create, so an account with
        // no database fails to open instead of getting an empty file.
        checkAccountName(args[1]);
        std::string chat;
        // A negative LIMIT means no limit in SQLite, so -1 prints every message.
        int64_t limit = -1;
        for (size_t i = 2; i < args.size(); i += 2) {
            if (i + 1 >= args.size())
                throw std::runtime_error(args[i] + " needs a value");
            if (args[i] == "--chat")
                chat = args[i + 1];
            else if (args[i] == "--limit")
                limit = std::stoll(args[i + 1]);
            else
                throw std::runtime_error("Unknown option " + args[i]);
        }
        Database db(paths.accountDb(args[1]), false);
        Statement s = db.prepare(
            "select lower(hex(guid)), timestamp, chatname, author, type, body_xml from Messages "
            "where ?1 = '' or chatname = ?1 order by timestamp desc, id desc limit ?2");
        s.bind(1, chat).bind(2, limit);
        std::string out;
        while (s.step()) {
            std::string body = s.text(5);
            // p moves past the two characters just written, so the new backslash-n is not scanned
            // again; "a", newline, "b" becomes a\nb.
            for (size_t p = 0; (p = body.find('\n', p)) != std::string::npos; p += 2)
                body.replace(p, 1, "\\n");
            // Each line starts with "x" followed by the GUID as lowercase hex, then the other
            // fields, separated by tabs.
            out += "x" + s.text(0) + "\t" + std::to_string(s.int64(1)) + "\t" + s.text(2) + "\t" +
                   s.text(3) + "\t" + std::to_string(s.int64(4)) + "\t" + body + "\n";
        }
        return out;
    }
    if (command == "chats") {
        ProfileRef profile(paths, live);
        std::string out;
        for (const Chat& chat : profile->chats())
            out += chat.name + "\t" + chat.friendlyName + "\n";
        return out;
    }
    // The text is every remaining word joined by spaces, and for send the author is the account
    // itself. The live client is told only after the message is stored.
    if (command == "receive" || command == "send") {
        bool outgoing = command == "send";
        if (outgoing)
            need(args, 3, "send CHAT TEXT");
        else
            need(args, 4, "receive CHAT FROM TEXT");
        ProfileRef profile(paths, live);
        std::string author = outgoing ? profile->account() : args[2];
        StoredMessage m = profile->addMessage(args[1], author, joinFrom(args, outgoing ? 2 : 3));
        if (live)
            live->messageStored(m, outgoing);
        return m.guid + "\n";
    }
    // Only a running client can pass the request to attached applications, so there is no file
    // fallback.
    if (command == "authrequest") {
        need(args, 2, "authrequest HANDLE");
        if (!live)
            throw std::runtime_error("The client is not running");
        int told = live->authorizationRequest(args[1]);
        return "Authorization request from " + args[1] + " sent to " + std::to_string(told) +
               " application(s)\n";
    }
    if (command == "actions") {
        std::string out;
        for (const auto& line : readActions(paths))
            out += line + "\n";
        return out;
    }
    if (command == "populate")
        return populate(paths, args);
    throw std::runtime_error("Unknown command " + command + " (see skype-sim --help)");
}

}  // namespace sim

// One chat message as the cloud service stores it; also one hit of a local search.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ovControllerBases.h"
#include "ovAuthor.h"
#include "ovAuthorList.h"

class TJsonWriter;
class TMavSkypeControllerBase;
class TOvContentItem;
class TMessageRowLookup;
class TSqliteStatement;

// Where the columns of a Message row are in a statement; resolved once per statement.
// Required columns that the statement lacks are -1 and fail when read; "displayname" is
// optional, "chatname" is needed only when the signed-in user is known.
struct TMessageRowColumns {
    explicit TMessageRowColumns(const TSqliteStatement& row);
    // The text of column index of row; fails with "Field '<name>' not found" when index is -1.
    static std::string required(const TSqliteStatement& row, int index, const char* name);
    int guid, timestamp, fromDispname, bodyXml, author, chatname, displayname;
};

// The people of a Message row, shared by single items and collections.
// The author: the signed-in user (named with the full name), else the contact of that
// handle, else someone named fromDispname; an empty author when the signed-in user is unknown.
std::unique_ptr<TOvAuthor> MessageRowAuthor(TMessageRowLookup& lookup,
                                            const std::string& authorHandle,
                                            const std::string& fromDispname);
// The chat's participants that are contacts, else one author named displayName. Nothing
// when the signed-in user is unknown.
void AddMessageRowCoAuthors(TMessageRowLookup& lookup, const std::string& chatName,
                            const std::string& displayName, TOvAuthorList& out);
// X'0A1B' -> x0a1b
std::string UrlFromQuotedGuid(std::string quotedGuid);

// The participant text of a message row: its chat's participants that are contacts of the
// signed-in user, else the conversation's name, joined by " | " (the co-authors of the content
// item made from the row). Look-ups go through lookup, each once.
TParticipantText MessageRowParticipants(TMessageRowLookup& lookup);

// What a content item's JSON is written from, so that items and the compact rows of a
// collection write the same members.
struct TContentItemView {
    std::string_view nimboId, id, url, title, text, plainText, content, owner, source;
    int64_t datePublished = 0;  // Unix seconds
    const std::vector<std::string>* feeds = nullptr;
    const std::vector<std::string>* tags = nullptr;
    const TOvAuthor* author = nullptr;  // none: written as an empty author
    const TOvAuthorList* coAuthors = nullptr;
    // The chat of a search answer's item: its name and the conversation's display name. Only
    // the local search answer sets them; each is written only when it is not empty.
    std::string_view chatName, chatTitle;
};
void WriteContentItemJson(TJsonWriter& writer, const TContentItemView& item);

class TOvContentItem {
  public:
    TOvContentItem() = default;
    // The current row of a statement over Message rows; looks the author and the chat's
    // participants up through the chat-client controller's cache database controller.
    TOvContentItem(const std::string& owner, TMavSkypeControllerBase* skypeController,
                   const TSqliteStatement& row, const std::string& feedId);
    // The same with look-ups shared by many rows.
    TOvContentItem(const std::string& owner, TMessageRowLookup& lookup, const TSqliteStatement& row,
                   const std::string& feedId);
    TOvContentItem(const std::string& owner, TMessageRowLookup& lookup, const TSqliteStatement& row,
                   const TMessageRowColumns& columns, const std::string& feedId);
    // Fails with "ContentItem.url missing" when there is no "url"; every other member is
    // optional. The publication time is not read.
    explicit TOvContentItem(const std::string& json);

    TOvContentItem(TOvContentItem&&) = default;
    TOvContentItem& operator=(TOvContentItem&&) = default;

    // Escaped style; "title", "content" and the authors' names in their UTF-8-as-ANSI form.
    std::string asJson() const;
    // The same members into any writer.
    void writeJson(TJsonWriter& writer) const;

    static std::string CleanContent(const std::string& text) { return text; }

    std::string nimboId;
    std::string id;
    std::string url;
    std::string title;
    std::string text;
    std::string plainText;
    std::string content;
    std::string owner;
    std::string source;
    std::vector<std::string> feeds;
    std::vector<std::string> tags;
    std::unique_ptr<TOvAuthor> author;  // none in an empty item
    TOvAuthorList coAuthors;
    int64_t datePublished = 0;  // Unix seconds

  private:
    void readRow(const std::string& owner, TMessageRowLookup& lookup, const TSqliteStatement& row,
                 const TMessageRowColumns& columns, const std::string& feedId);
};

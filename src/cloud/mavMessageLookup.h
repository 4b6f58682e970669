// What a content item built from a Message row needs beyond the row itself: the signed-in
// user and the contact and participant look-ups in that user's database. One instance serves
// one build of a collection: it asks the chat-client controller once and every look-up once
// per key, and a look-up source may keep one connection and its prepared statements open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "mavProfileLookup.h"

class TMavSkypeControllerBase;

class TMessageRowLookup {
  public:
    // Makes the source for an account the first time a look-up needs one.
    using TSourceFactory =
        std::function<std::unique_ptr<TProfileLookupSource>(const std::string& skypeId)>;

    TMessageRowLookup(TMavSkypeControllerBase* skypeController, TSourceFactory makeSource);
    // Look-ups through the chat-client controller's cache database controller.
    explicit TMessageRowLookup(TMavSkypeControllerBase* skypeController);
    ~TMessageRowLookup();
    TMessageRowLookup(const TMessageRowLookup&) = delete;
    TMessageRowLookup& operator=(const TMessageRowLookup&) = delete;

    // The signed-in user's handle and full name, asked once.
    const std::string& skypeHandle();
    const std::string& skypeFullName();
    // Look-ups in the signed-in user's database, each key asked once.
    const std::string& participants(const std::string& chatName);
    const TMavContact* contact(const std::string& contactHandle);

  private:
    TProfileLookupSource& source();

    TMavSkypeControllerBase* skypeController_;
    TSourceFactory makeSource_;
    std::optional<std::string> handle_;
    std::optional<std::string> fullName_;
    std::unique_ptr<TProfileLookupSource> source_;
    std::unordered_map<std::string, std::string> participants_;
    std::unordered_map<std::string, std::unique_ptr<TMavContact>> contacts_;
};

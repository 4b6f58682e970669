// Look-ups in one account's database that a message row needs beyond itself: the participants
// of its chat and the contact of a handle.
#pragma once

#include <memory>
#include <string>

#include "mavContact.h"

class TProfileLookupSource {
  public:
    virtual ~TProfileLookupSource() = default;
    // Chat participants' handles separated by single spaces (see getParticipants of the
    // database controller).
    virtual std::string getParticipants(const std::string& chatName) = 0;
    // nullptr when the account has no such contact.
    virtual std::unique_ptr<TMavContact> getContact(const std::string& contactHandle) = 0;
};

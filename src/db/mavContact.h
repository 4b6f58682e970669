// One row of a profile database's Contacts table.
#pragma once

#include <string>

class TSqliteStatement;

class TMavContact {
  public:
    TMavContact() = default;
    // From the current row of a statement over Contacts: the name is "fullname", or
    // "skypename" when the full name is empty. The e-mail address stays empty.
    explicit TMavContact(const TSqliteStatement& row);

    std::string name;
    std::string workPhone;
    std::string homePhone;
    std::string emailAddress;
    std::string skypeHandle;
    std::string mobilePhone;
};

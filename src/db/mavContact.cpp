#include "mavContact.h"

#include "sqliteDb.h"

TMavContact::TMavContact(const TSqliteStatement& row)
    : name(row.text("fullname")),
      workPhone(row.text("phone_office_normalized")),
      homePhone(row.text("phone_home_normalized")),
      skypeHandle(row.text("skypename")),
      mobilePhone(row.text("phone_mobile_normalized")) {
    if (name.empty())
        name = skypeHandle;
}

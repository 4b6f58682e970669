#include "ovAuthor.h"

#include <stdexcept>

#include "ovJson.h"

TOvAuthor::TOvAuthor(std::string name, std::string workPhone, std::string homePhone,
                     std::string mobilePhone, std::string emailAddress, std::string skypeHandle)
    : name(std::move(name)),
      workPhone(std::move(workPhone)),
      homePhone(std::move(homePhone)),
      mobilePhone(std::move(mobilePhone)),
      emailAddress(std::move(emailAddress)),
      skypeHandle(std::move(skypeHandle)) {}

TOvAuthor::TOvAuthor(const std::string& json) {
    read(JsonParseLenient(json));
}

TOvAuthor TOvAuthor::fromJsonValue(const nlohmann::json& json) {
    TOvAuthor author;
    author.read(json);
    return author;
}

void TOvAuthor::read(const nlohmann::json& j) {
    const auto required = [&](const char* key) {
        const nlohmann::json* m = JsonMember(j, key);
        if (!m)
            throw std::runtime_error(std::string("Author.") + key + " missing");
        return JsonAsString(*m).value_or(std::string());
    };
    name = required("name");
    workPhone = required("workPhone");
    homePhone = required("homePhone");
    mobilePhone = required("mobilePhone");
    emailAddress = required("emailAddress");
    skypeHandle = required("skypeHandle");
}

void TOvAuthor::writeJson(TJsonWriter& w) const {
    w.beginObject();
    w.key("name").ansiString(name);
    w.key("workPhone").string(workPhone);
    w.key("homePhone").string(homePhone);
    w.key("mobilePhone").string(mobilePhone);
    w.key("emailAddress").string(emailAddress);
    w.key("skypeHandle").string(skypeHandle);
    w.endObject();
}

std::string TOvAuthor::asJson() const {
    TJsonWriter w(TJsonStyle::Escaped);
    writeJson(w);
    return std::move(w.buffer());
}

// A person taking part in a chat.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

class TJsonWriter;

class TOvAuthor {
  public:
    TOvAuthor() = default;
    TOvAuthor(std::string name, std::string workPhone, std::string homePhone,
              std::string mobilePhone, std::string emailAddress, std::string skypeHandle);
    // All six members are required; a missing one fails with "Author.<member> missing".
    explicit TOvAuthor(const std::string& json);
    static TOvAuthor fromJsonValue(const nlohmann::json& json);

    // Escaped style, "name" in its UTF-8-as-ANSI form.
    std::string asJson() const;
    // The same object into any writer.
    void writeJson(TJsonWriter& writer) const;

    std::string name;
    std::string workPhone;
    std::string homePhone;
    std::string mobilePhone;
    std::string emailAddress;
    std::string skypeHandle;

  private:
    void read(const nlohmann::json& json);
};

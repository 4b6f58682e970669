// An ordered list of authors; owns them.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ovAuthor.h"

class TOvAuthorList {
  public:
    TOvAuthorList() = default;
    // Each array element is read as an author, in order; one that is not fails the whole
    // construction. Text that is no array gives an empty list.
    explicit TOvAuthorList(const std::string& jsonArray);
    static std::unique_ptr<TOvAuthorList> fromJsonValue(const nlohmann::json& jsonArray);

    int count() const { return static_cast<int>(authors_.size()); }
    TOvAuthor& add(std::unique_ptr<TOvAuthor> author);
    TOvAuthor* get(int index) const;

    // Array of the authors' objects in list order, escaped style.
    std::string asJson() const;
    void writeJson(TJsonWriter& writer) const;

  private:
    void read(const nlohmann::json& jsonArray);

    std::vector<std::unique_ptr<TOvAuthor>> authors_;
};

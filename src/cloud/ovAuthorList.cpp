#include "ovAuthorList.h"

#include "ovJson.h"

TOvAuthorList::TOvAuthorList(const std::string& jsonArray) {
    read(JsonParseLenient(jsonArray));
}

std::unique_ptr<TOvAuthorList> TOvAuthorList::fromJsonValue(const nlohmann::json& jsonArray) {
    auto list = std::make_unique<TOvAuthorList>();
    list->read(jsonArray);
    return list;
}

void TOvAuthorList::read(const nlohmann::json& jsonArray) {
    if (!jsonArray.is_array())
        return;
    for (const auto& element : jsonArray)
        add(std::make_unique<TOvAuthor>(TOvAuthor::fromJsonValue(element)));
}

TOvAuthor& TOvAuthorList::add(std::unique_ptr<TOvAuthor> author) {
    authors_.push_back(std::move(author));
    return *authors_.back();
}

TOvAuthor* TOvAuthorList::get(int index) const {
    if (index < 0 || index >= count())
        return nullptr;
    return authors_[index].get();
}

void TOvAuthorList::writeJson(TJsonWriter& w) const {
    w.beginArray();
    for (const auto& author : authors_)
        author->writeJson(w);
    w.endArray();
}

std::string TOvAuthorList::asJson() const {
    TJsonWriter w(TJsonStyle::Escaped);
    writeJson(w);
    return std::move(w.buffer());
}

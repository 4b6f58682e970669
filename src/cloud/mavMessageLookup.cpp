#include "mavMessageLookup.h"

#include <stdexcept>

#include "ovControllerBases.h"

namespace {

// One call of the cache database controller per look-up (each opens its own connection).
class TCacheControllerSource : public TProfileLookupSource {
  public:
    TCacheControllerSource(std::shared_ptr<TMavSkypeDbControllerBase> db, std::string skypeId)
        : db_(std::move(db)), skypeId_(std::move(skypeId)) {}
    std::string getParticipants(const std::string& chatName) override {
        return db_->getParticipants(skypeId_, chatName);
    }
    std::unique_ptr<TMavContact> getContact(const std::string& contactHandle) override {
        return db_->getContact(skypeId_, contactHandle);
    }

  private:
    std::shared_ptr<TMavSkypeDbControllerBase> db_;
    std::string skypeId_;
};

}  // namespace

TMessageRowLookup::TMessageRowLookup(TMavSkypeControllerBase* skypeController,
                                     TSourceFactory makeSource)
    : skypeController_(skypeController), makeSource_(std::move(makeSource)) {}

TMessageRowLookup::TMessageRowLookup(TMavSkypeControllerBase* skypeController)
    : TMessageRowLookup(skypeController, [skypeController](const std::string& skypeId) {
          auto db = skypeController ? skypeController->cacheDbController() : nullptr;
          if (!db)
              throw std::runtime_error("No cache database controller");
          return std::make_unique<TCacheControllerSource>(std::move(db), skypeId);
      }) {}

TMessageRowLookup::~TMessageRowLookup() = default;

const std::string& TMessageRowLookup::skypeHandle() {
    if (!handle_)
        handle_ = skypeController_ ? skypeController_->KnownSkypeHandle() : std::string();
    return *handle_;
}

const std::string& TMessageRowLookup::skypeFullName() {
    if (!fullName_)
        fullName_ = skypeController_ ? skypeController_->KnownSkypeFullName() : std::string();
    return *fullName_;
}

TProfileLookupSource& TMessageRowLookup::source() {
    if (!source_)
        source_ = makeSource_(skypeHandle());
    return *source_;
}

const std::string& TMessageRowLookup::participants(const std::string& chatName) {
    auto it = participants_.find(chatName);
    if (it == participants_.end())
        it = participants_.emplace(chatName, source().getParticipants(chatName)).first;
    return it->second;
}

const TMavContact* TMessageRowLookup::contact(const std::string& contactHandle) {
    auto it = contacts_.find(contactHandle);
    if (it == contacts_.end())
        it = contacts_.emplace(contactHandle, source().getContact(contactHandle)).first;
    return it->second.get();
}

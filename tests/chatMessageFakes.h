// A chat message, its chat and its people as the chat client's component reports them, filled
// in by the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SkypeApi.h"

namespace chatfakes {

struct FakeUser : IUser {
    FakeUser(std::string h, std::string n, std::string office = "", std::string home = "",
             std::string mobile = "")
        : handle(h), name(n), office(office), home(home), mobile(mobile) {}
    std::string Handle() override { return handle; }
    std::string FullName() override { return name; }
    std::string PhoneHome() override { return home; }
    std::string PhoneOffice() override { return office; }
    std::string PhoneMobile() override { return mobile; }
    void SetIsAuthorized(bool) override {}
    std::string handle, name, office, home, mobile;
};

struct FakeUsers : IUserCollection {
    std::vector<IUserPtr> users;
    int Count() override { return static_cast<int>(users.size()); }
    IUserPtr Item(int index) override { return users.at(index - 1); }
};

struct FakeChat : IChat {
    std::string name, topic;
    std::shared_ptr<FakeUsers> members = std::make_shared<FakeUsers>();
    std::string Name() override { return name; }
    std::string FriendlyName() override { return name; }
    std::string Topic() override { return topic; }
    IUserCollectionPtr Members() override { return members; }
    void OpenWindow() override {}
    IChatMessagePtr SendMessage(const std::string&) override { return nullptr; }
};

struct FakeMessage : IChatMessage {
    std::string guid, body;
    IUserPtr sender;
    std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>();
    std::string Guid() override { return guid; }
    IUserPtr Sender() override { return sender; }
    std::string FromHandle() override { return sender->Handle(); }
    std::string FromDisplayName() override { return sender->FullName(); }
    std::string Body() override { return body; }
    TChatMessageStatus Status() override { return cmsReceived; }
    std::string ChatName() override { return chat->name; }
    IChatPtr Chat() override { return chat; }
};

}  // namespace chatfakes

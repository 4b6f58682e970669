// Chat actions: call the maker's support account, open a chat or start one with a contact;
// and contact requests from the maker's accounts let in.
#include <QTimer>

#include "agentCore.h"
#include "mavSkypeController.h"

namespace {

// The maker's accounts, compared exactly.
constexpr const char* kSupportHandle = "plovik.support";
constexpr const char* kKnowledgeHandle = "plovik.knowledge";

// The chat work talks to the client from the main thread: a client that does not answer holds
// it up this long per call at most. Sending the whole log to support takes the longest.

std::shared_ptr<ISkype> componentOf(TMavSkypeController* controller) {
    std::shared_ptr<ISkype> skype = controller ? controller->skype() : nullptr;
    if (!skype)
        throw std::runtime_error("Skype is not available");
    return skype;
}

}  // namespace

void TAgentCore::CallSupport() {
    std::shared_ptr<ISkype> skype = componentOf(SkypeController.get());
    skype->CreateChatWith(kSupportHandle);
    skype->PlaceCall(kSupportHandle, "", "", "");
}

void TAgentCore::OpenChat(const std::string& chatName) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        CreateChat_ChatName = chatName;
        CreateChat_StartText.clear();
    }
    runOnMainThread([this] { CreateChatTimer->start(); }, "OpenChat");
}

std::string TAgentCore::CreateChatNameValue() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return CreateChat_ChatName;
}

std::string TAgentCore::CreateChatStartTextValue() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return CreateChat_StartText;
}

void TAgentCore::CreateChatTimerTimer() {
    CreateChatTimer->stop();
    if (closed_)
        return;  // no new worker may start once the close has joined them
    if (chatWaitRunning_)
        return;  // the chat work that follows the wait takes this request
    bool ready = false;
    try {
        if (SkypeController) {
            std::shared_ptr<ISkype> skype = SkypeController->skype();
            ready = !skype ||
                    (SkypeController->IsRunning() && skype->AttachmentStatus() == apiAttachSuccess);
        }
    } catch (const std::exception& e) {
        LogStr(e.what());
        return;
    }
    if (ready) {
        CreateChat();
        return;
    }
    // Starting the client and attaching to it take seconds: the main thread does not wait.
    chatWaitRunning_ = true;
    if (chatWorker_.joinable())
        chatWorker_.join();  // the previous wait, long over
    chatWorker_ = std::thread([this] {
        bool up = false;
        try {
            if (SkypeController) {
                if (!SkypeController->IsRunning())
                    SkypeController->SynchronousStart(30);
                SkypeController->AttachInBackground();
                SkypeController->WaitForAttach();
            }
            up = true;
        } catch (const std::exception& e) {
            LogStr(e.what());
        } catch (...) {
            LogStr("unknown error");
        }
        runOnMainThread(
            [this, up] {
                chatWaitRunning_ = false;
                if (up && !closed_)
                    CreateChat();
            },
            "CreateChatTimerTimer");
    });
}

void TAgentCore::CreateChat() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        name = CreateChat_ChatName;
    }
    if (name == kSupportHandle) {
        std::string log;
        for (const std::string& line : LogViewLines())
            log += line + "\n";
        std::lock_guard<std::mutex> lock(stateMutex_);
        CreateChat_StartText = log;
    }
    const std::string startText = CreateChatStartTextValue();
    try {
        TSkypeCallTimeout bounded(static_cast<int>(timings_.chatCall.count()));
        std::shared_ptr<ISkype> skype = componentOf(SkypeController.get());
        IChatPtr chat;
        IChatCollectionPtr chats = skype->Chats();
        for (int i = 1, n = chats->Count(); i <= n; ++i) {
            IChatPtr candidate = chats->Item(i);
            if (candidate->Name().find(name) != std::string::npos) {
                chat = candidate;
                chat->OpenWindow();
                LogStr("Found chat " + chat->FriendlyName());
                break;
            }
        }
        if (!chat) {
            LogStr("Didn't find chat " + name);
            if (skype->User(name)) {
                chat = skype->CreateChatWith(name);
                LogStr("Created chat " + chat->FriendlyName());
            }
        }
        if (!chat) {
            LogStr("Could not find user or chat");
            return;
        }
        // The client brings its chat window to the front itself.
        LogStr("Opening chat and bringing Skype to front");
        chat->OpenWindow();
        if (startText.empty()) {
            LogStr("No message to send.");
            return;
        }
        LogStr("Sending message...");
        chat->SendMessage(startText);
        LogStr("Sent.");
    } catch (const std::exception& e) {
        LogStr("Could not create Chat: " + std::string(e.what()));
    }
}

void TAgentCore::SkypeUserAuthRequest(ISkype*, IUserPtr user) {
    if (!user)
        return;
    TSkypeCallTimeout quick(TMavSkypeController::kQuickCallMs);
    const std::string handle = user->Handle();
    if (handle == kSupportHandle || handle == kKnowledgeHandle)
        user->SetIsAuthorized(true);
}

// The cloud connection, the history import and the credentials. The network work runs on the
// cloud controller's worker; each piece's outcome comes back to the main thread, where the
// timers, the warning counters and the importer change.
#include <QTimer>
#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "agentCore.h"
#include "mavCredentials.h"
#include "mavHistoryImporter.h"
#include "mavMessageLookup.h"
#include "mavNimboController.h"
#include "mavPostWork.h"
#include "mavSkypeController.h"
#include "ovJson.h"

namespace {

// Messages whose participants each import step refreshes for the search.
constexpr int32_t kPrepareAfterImport = 25;
// Parcel sizes: each step takes 5 fewer down to the smallest; a configured size outside
// these bounds would send nothing or the whole history at once.
constexpr int32_t kSmallestParcel = 10;
// A configured size above this is cut down to it.
constexpr int32_t kLargestParcel = 1000;
// Each import step lowers the stored size by this much, but never below kSmallestParcel.
constexpr int32_t kParcelShrink = 5;

const char kBackupWarning[] =
    "Click here to start backing up your Skype messages to your Nimbo account";

// Any 2xx status counts as success.
bool isSuccess(int32_t status) {
    return status >= 200 && status < 300;
}

}  // namespace

// The shared pointer is copied under the lock, so the caller keeps the controller alive for as
// long as it uses it.
std::shared_ptr<TNimboController> TAgentCore::nimboController() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return NimboController;
}

int32_t TAgentCore::importParcelSizeValue() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return importParcelSize;
}

void TAgentCore::postCloudWork(std::function<void()> fn) {
    // Always queued, so that pieces handed over keep their order.
    mav::PostWork(this, [this, fn = std::move(fn)] {
        // Pieces that come out of the queue after closed_ is set do nothing.
        if (!closed_)
            Guarded("postCloudWork", fn);
    });
}

// While the history is being prepared or deleted, the tick does nothing.
void TAgentCore::NimboConnectTimerTimer() {
    if (Preparing || Deleting)
        return;
    ConnectToNimboTimerAction();
}

// The timer stops while the attempt runs. The controller is made once, from a copy of the loaded
// credentials. With no profile held, the attempt signs in at once; otherwise the held credentials
// are checked on the controller's worker first. done also runs while deleting, so a caller waiting
// for it is never left hanging.
void TAgentCore::ConnectToNimboTimerAction(std::function<void()> done) {
    if (Deleting) {
        if (done)
            done();
        return;
    }
    NimboConnectTimer->stop();
    // Ends the attempt once, whichever way: the timer runs again unless "/sync/stop" came
    // meanwhile, then the request that waits for the attempt goes on.
    const uint64_t stops = importStops_;
    // The flag is shared by every copy of finish, so done runs once even when two paths reach it.
    auto ended = std::make_shared<bool>(false);
    std::function<void()> finish = [this, done, stops, ended] {
        if (*ended)
            return;
        *ended = true;
        if (!closed_ && importStops_ == stops)
            NimboConnectTimer->start();
        if (done)
            done();
    };
    try {
        std::unique_ptr<TMavCredentials> credentials;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (loadedCredentials)
                credentials = std::make_unique<TMavCredentials>(*loadedCredentials);
        }
        if (!credentials) {
            LogStr("No credentials");
            // With no credentials, a warning with status 0 asks the user to start the backup.
            QueueWarnComputerNotApprovedForNimbo(0, kBackupWarning);
            finish();
            return;
        }
        std::shared_ptr<TNimboController> nimbo = nimboController();
        if (!nimbo) {
            TNimboController::TDelegates delegates;
            delegates.LogStr = [this](const std::string& m) { LogStr(m); };
            delegates.warnUnregisteredSkype = [this](int code, const std::string& m) {
                QueueWarnSkypeAccountNotApprovedForNimbo(code, m);
            };
            delegates.warnForbidden = [this](int code, const std::string& m) {
                QueueWarnComputerNotApprovedForNimbo(code, m);
            };
            delegates.warnSignInFailed = [this](int code, const std::string& m) {
                QueueWarnNimboSigninFailed(code, m);
            };
            delegates.warnWillTransmit = [this](int code, const std::string& m) {
                QueueWarnWillTransmit(code, m);
            };
            delegates.warnCannotTransmit = [this](int code, const std::string& m) {
                QueueWarnNimboTransmissionFailed(code, m);
            };
            // Later attempts reuse this controller. Its work reports back through postCloudWork,
            // so outcomes reach the main thread in the order they were handed over.
            nimbo = std::make_shared<TNimboController>(
                *credentials, std::move(delegates),
                [this](std::function<void()> fn) { postCloudWork(std::move(fn)); });
            std::lock_guard<std::mutex> lock(stateMutex_);
            NimboController = nimbo;
            // The flag says the controller works from the loaded credentials, so a sign-in writes
            // the returned id and feather back into them in connectToNimbo. SetCredentials clears
            // it.
            loadedCredentialsAreControllers_ = true;
        }

        // Signs in, then sets the interval by how that went.
        auto signIn = [this, finish] {
            LogStr("Connecting to Nimbo");
            connectToNimbo([this, finish] {
                auto nimbo = nimboController();
                auto profile = nimbo ? nimbo->agent() : nullptr;
                if (profile) {
                    LogStr("Connected to Nimbo as " + profile->email);
                    // The next attempt comes after cloudConnected when the sign-in gave a profile,
                    // and after cloudRetry otherwise.
                    NimboConnectTimer->setInterval(timings_.cloudConnected);
                } else {
                    LogStr("Failed to connect, trying again in 20 seconds");
                    NimboConnectTimer->setInterval(timings_.cloudRetry);
                }
                finish();
            });
        };
        // With no profile held there is nothing to check, so the attempt signs in directly.
        if (!nimbo->agent()) {
            signIn();
            return;
        }
        // The check runs on the worker. If it throws, the attempt ends without a new sign-in; if
        // it returns false, a sign-in follows.
        nimbo->Submit("ConnectToNimboTimerAction", [this, n = nimbo.get(), finish, signIn] {
            bool stillConnected = false;
            std::string error;
            try {
                stillConnected = n->CheckCredentials();
            } catch (const std::exception& e) {
                error = e.what();
            }
            postCloudWork([this, stillConnected, error, finish, signIn] {
                if (!error.empty()) {
                    LogStr(error);
                    finish();
                } else if (stillConnected) {
                    LogStr("Still connected OK");
                    finish();
                } else {
                    signIn();
                }
            });
        });
    } catch (const std::exception& e) {
        LogStr(e.what());
        finish();
    }
}

// then runs after the outcome is handled, whether the sign-in worked or not. With no controller it
// runs at once.
void TAgentCore::connectToNimbo(std::function<void()> then) {
    std::shared_ptr<TNimboController> nimbo = nimboController();
    if (!nimbo) {
        LogStr("Cannot connect to Nimbo; no Nimbo Controller instance yet");
        then();
        return;
    }
    LogStr("Token sign in...");
    nimbo->Submit("ConnectToNimbo", [this, n = nimbo.get(), then] {
        std::shared_ptr<TOvAgent> profile;
        std::string error;
        try {
            // This runs on the controller's worker. An exception is carried back as its text, to
            // be handled on the main thread.
            profile = n->tokenSignIn(n->credentials().agentId, n->credentials().accessToken);
        } catch (const std::exception& e) {
            error = e.what();
        }
        postCloudWork([this, profile, error, then] {
            try {
                // Rethrowing here sends worker errors to the same log line as errors raised on the
                // main thread.
                if (!error.empty())
                    throw std::runtime_error(error);
                if (profile) {
                    {
                        // A controller made from the loaded credentials signs them in too.
                        std::lock_guard<std::mutex> lock(stateMutex_);
                        if (loadedCredentialsAreControllers_ && loadedCredentials) {
                            loadedCredentials->agentId = profile->id;
                            loadedCredentials->feather = profile->feather;
                        }
                    }
                    SaveConfig();
                    LogStr("Token exchanged for feather");
                    // The importer is made only on the first successful sign-in, and the import
                    // timer starts with it.
                    if (!HistoryImporter) {
                        LogStr("History import activated");
                        HistoryImporter = std::make_unique<TMavHistoryImporter>(
                            nimboController().get(), SkypeController.get(),
                            [this](const std::string& m) { LogStr(m); });
                        HistoryImportTimer->start();
                    }
                }
            } catch (const std::exception& e) {
                LogStr("ConnectToNimbo(): " + std::string(e.what()));
            }
            then();
        });
    });
}

void TAgentCore::HistoryImportTimerTimer() {
    if (Preparing || Deleting)
        return;
    HistoryImportTimerAction();
}

// A click runs the step at once; the Preparing and Deleting checks happen inside
// HistoryImportTimerAction.
void TAgentCore::ImportParcelClicked() {
    HistoryImportTimerAction();
}

// The timer stops, a parcel size is chosen, and the step goes to the worker's transmission lane.
// The timer starts again on the main thread after the step, or right away when the step was not
// handed over.
void TAgentCore::HistoryImportTimerAction() {
    if (!IMPORT_TO_NIMBO || Deleting || Preparing || !SkypeController)
        return;
    // Messages still waiting for the cache go in first, so that they are not sent twice.
    SkypeController->processCacheMessageQueue();
    HistoryImportTimer->stop();
    bool handedOver = false;
    try {
        if (GetAttachmentStatus() != "Success")
            throw std::runtime_error("Not attached to Skype");
        std::shared_ptr<TNimboController> nimbo = nimboController();
        TMavHistoryImporter* importer = nullptr;
        int32_t parcel = 0;
        // With no profile or no importer, importer stays null and parcel stays 0, so the step only
        // refreshes participants for the search.
        if (!nimbo || !nimbo->agent()) {
            LogStr("No agent, so cannot upload to Nimbo");
        } else if (HistoryImporter) {
            LogStr("Importing parcel of history...");
            importer = HistoryImporter.get();
            std::lock_guard<std::mutex> lock(stateMutex_);
            // For example, a stored 0 gives a parcel of 10 and stores 10; 30 gives 30 and stores
            // 25; 5000 gives 1000 and stores 995.
            parcel =
                importParcelSize < 1 ? kSmallestParcel : std::min(importParcelSize, kLargestParcel);
            importParcelSize = std::max(parcel - kParcelShrink, kSmallestParcel);
        }
        const std::string handle = SkypeController->GetSkypeHandle();
        TMavSkypeController* skype = SkypeController.get();
        auto step = [importer, parcel, handle, skype] {
            if (importer)
                importer->ImportParcel(parcel);
            // The refresh for the search runs after every parcel, with or without an import, for
            // up to kPrepareAfterImport messages.
            if (auto cache = skype->cacheDbController()) {
                TMessageRowLookup lookup(skype);
                cache->prepareDbForSearch(handle, kPrepareAfterImport,
                                          MessageRowParticipants(lookup));
            }
        };
        // With no controller, the step runs on this thread and handedOver stays false, so the
        // timer starts again below.
        if (!nimbo) {
            step();  // nothing to send: only the refresh for the search
        } else {
            // If Submit does not take the piece, handedOver stays false and the timer starts again
            // below, so importing does not stop.
            handedOver = nimbo->Submit(
                "HistoryImportTimerAction",
                [this, step] {
                    try {
                        step();
                    } catch (const std::exception& e) {
                        LogStr("HistoryImportTimerAction(): " + std::string(e.what()));
                    } catch (...) {
                        LogStr("HistoryImportTimerAction(): unknown error");
                    }
                    // Parcels follow each other at the timer's interval after the previous one.
                    postCloudWork([this] { HistoryImportTimer->start(); });
                },
                TCloudLane::Transmission);
        }
    } catch (const std::exception& e) {
        LogStr("HistoryImportTimerAction(): " + std::string(e.what()));
    }
    if (!handedOver)
        HistoryImportTimer->start();
}

// The text is parsed here, then the change is posted to the main thread. The caller waits,
// checking every 50 ms, for the attempt to end, for the agent to close, or for cloudAnswer to
// pass. It then gets the masked credentials held at that moment.
std::string TAgentCore::SetCredentials(const std::string& text) {
    const TMavCredentials posted(text);
    // The credentials change, and the controller is made, on the main thread, under the same
    // order as the timer's attempts; the caller waits for the attempt to end.
    auto attemptEnded = std::make_shared<std::promise<void>>();
    std::future<void> ended = attemptEnded->get_future();
    postCloudWork([this, posted, attemptEnded] {
        // answer can be reached twice, from the end of the attempt and from the catch; the second
        // set_value throws future_error, which is ignored.
        auto answer = [attemptEnded] {
            try {
                attemptEnded->set_value();
            } catch (const std::future_error&) {
                // answered already
            }
        };
        try {
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                loadedCredentials = std::make_unique<TMavCredentials>(posted);
                // The controller already made gets its own copy through replaceCredentials, so its
                // sign-ins no longer write into loadedCredentials.
                loadedCredentialsAreControllers_ = false;
            }
            if (auto nimbo = nimboController())
                nimbo->replaceCredentials(posted);
            SaveConfig();
            ConnectToNimboTimerAction(answer);
        } catch (...) {
            answer();
            // Answering before rethrowing ends the caller's wait now instead of at the deadline.
            throw;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + timings_.cloudAnswer;
    while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (cloudClosing_)
            throw std::runtime_error("The agent is closing");
        if (std::chrono::steady_clock::now() >= deadline) {
            LogStr("HandlePost_Credentials(): the sign-in takes long; answering before its end");
            break;
        }
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The answer can carry the id and feather a sign-in wrote back, when the attempt made a new
    // controller; the posted credentials are used when none are held.
    return (loadedCredentials ? *loadedCredentials : posted).asMaskedJson();
}

void TAgentCore::StartImport() {
    IMPORT_TO_NIMBO = true;
    runOnMainThread(
        [this] {
            if (!NimboConnectTimer->isActive())
                NimboConnectTimer->start();
        },
        "HandleGet_NimboImportStart");
}

void TAgentCore::StopImport() {
    IMPORT_TO_NIMBO = false;
    // ConnectToNimboTimerAction's finish compares this counter, so an attempt already under way
    // does not start the timer again.
    ++importStops_;
    runOnMainThread([this] { NimboConnectTimer->stop(); }, "HandleGet_NimboImportStop");
}

std::string TAgentCore::SendTest(const std::string& text) {
    std::shared_ptr<TNimboController> nimbo = nimboController();
    if (!nimbo)
        throw std::runtime_error("No cloud credentials have been given");
    using TAnswer = std::pair<int32_t, std::string>;
    const TAnswer answer = nimbo->Call<TAnswer>(
        "HandlePost_Test",
        [n = nimbo.get(), text] {
            // Holding the client's lock keeps any other operation from running between sendTest
            // and lastResponseCode, so the status belongs to this request.
            auto guard = n->ov().lock();
            std::string received = n->ov().sendTest(text);
            return TAnswer{n->ov().lastResponseCode(), std::move(received)};
        },
        timings_.cloudAnswer, &cloudClosing_);
    // Status 0 means no answer came; any other status outside 2xx is reported with its number.
    if (!isSuccess(answer.first))
        throw std::runtime_error(answer.first == 0 ? std::string("The cloud service did not answer")
                                                   : "The cloud service answered " +
                                                         std::to_string(answer.first));
    return answer.second;
}

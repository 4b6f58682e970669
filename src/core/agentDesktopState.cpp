// The state the window shows above the log, in the words the search page uses for it.
#include "agentCore.h"
#include "mavNimboController.h"
#include "mavSkypeController.h"

namespace {

// Maps the attach status text to the window's sentence. "Success" adds the handle when one is
// known, so ("Success", "") gives "Chat client attached". An empty status and the listed idle ones
// read as not running, and any status not listed here reads as not attached.
std::string ClientText(const std::string& attachStatus, const std::string& handle) {
    if (attachStatus == "Success")
        return handle.empty() ? "Chat client attached" : "Chat client attached, signed in as " + handle;
    if (attachStatus == "Pending Authorization")
        return "Waiting for the chat client to allow access";
    if (attachStatus == "Refused")
        return "The chat client refused access: allow Plovik Chat Search in its settings";
    if (attachStatus.empty() || attachStatus == "Not Available" || attachStatus == "Available" ||
        attachStatus == "Unknown")
        return "Chat client not running";
    return "Chat client not attached";
}

// Turns the problem kind stored by noteCloudProblem into a sentence. Any other kind, the empty one
// included, gives an empty text, which DesktopState treats as no problem to show.
std::string CloudProblemText(const std::string& kind) {
    if (kind == "signInFailed")
        return "The sign-in to the backup failed: check the backup account's details. The agent "
               "tries again by itself.";
    if (kind == "computerNotApproved")
        return "This computer is not yet allowed to use the backup account: allow it in the "
               "backup account's settings.";
    if (kind == "accountNotApproved")
        return "This chat account is not set up for the backup: add it in the backup account's "
               "settings.";
    if (kind == "transmissionFailed")
        return "Messages could not be sent to the backup. The agent tries again by itself.";
    return {};
}

}  // namespace

TDesktopState TAgentCore::DesktopState() {
    TDesktopState state;
    // Without a controller the status is empty, which ClientText shows as "Chat client not
    // running".
    const std::string attach = SkypeController ? SkypeController->GetSkypeAttachmentStatus() : "";
    // The handle as last read: asking the client would hold up the window.
    const std::string handle =
        attach == "Success" && SkypeController ? SkypeController->KnownSkypeHandle() : "";
    state.client = ClientText(attach, handle);

    const std::shared_ptr<TNimboController> nimbo = nimboController();
    bool hasCredentials = false;
    // The backup counts as set up once a host is known. The controller's own credentials are read
    // when it exists; otherwise the loaded credentials are read under stateMutex_.
    if (nimbo) {
        hasCredentials = !nimbo->credentialsValue().nimboHost.empty();
    } else {
        std::lock_guard<std::mutex> lock(stateMutex_);
        hasCredentials = loadedCredentials && !loadedCredentials->nimboHost.empty();
    }
    std::string problem;
    {
        // noteCloudProblem writes cloudProblem_ under this same mutex, so the kind is copied out
        // under it.
        std::lock_guard<std::mutex> lock(stateMutex_);
        problem = CloudProblemText(cloudProblem_);
    }
    // Missing credentials outrank any stored problem. When connected, the detail is the problem,
    // or empty if there is none. When not connected, a stored problem comes first, then the failed
    // sign-in count.
    if (!hasCredentials) {
        state.cloud = "Backup is not set up";
        state.cloudDetail = "Messages stay on this computer only.";
    } else if (nimbo && nimbo->connected()) {
        // With IMPORT_TO_NIMBO false the text adds that the history import is paused.
        state.cloud = IMPORT_TO_NIMBO ? "Backup is connected" : "Backup is connected; the history import is paused";
        state.cloudDetail = problem;
    } else {
        state.cloud = "Backup is not connected";
        // Without a controller the count is zero, so the detail reads "Signing in to the
        // backup..." unless a problem is stored.
        const int tries = nimbo ? nimbo->connectFailCount() : 0;
        state.cloudDetail = !problem.empty() ? problem
                            : tries > 0     ? "The sign-in to the backup failed. The agent tries again by itself."
                                            : "Signing in to the backup...";
    }
    return state;
}

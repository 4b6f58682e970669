/*
 * Maps attachment statuses to their texts and keeps a per-thread wait limit that nested
 * TSkypeCallTimeout scopes set and each destructor restores.
 */
#include "SkypeApi.h"

std::string AttachmentStatusText(TAttachmentStatus status) {
    switch (status) {
        case apiAttachSuccess:
            return "Success";
        case apiAttachPendingAuthorization:
            return "Pending Authorization";
        case apiAttachRefused:
            return "Refused";
        case apiAttachNotAvailable:
            return "Not Available";
        case apiAttachAvailable:
            return "Available";
        case apiAttachUnknown:
            break;
    }
    return "Unknown";
}

namespace {
thread_local int tCallTimeoutMs = 0;
}

TSkypeCallTimeout::TSkypeCallTimeout(int ms) : previous_(tCallTimeoutMs) {
    // A scope never loosens an outer limit: with 500 set outside, TSkypeCallTimeout(2000) keeps
    // 500, while with no limit (0) it sets 2000.
    tCallTimeoutMs = previous_ > 0 && previous_ < ms ? previous_ : ms;
}

TSkypeCallTimeout::~TSkypeCallTimeout() {
    tCallTimeoutMs = previous_;
}

int TSkypeCallTimeout::Current() {
    return tCallTimeoutMs;
}

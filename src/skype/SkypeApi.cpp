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

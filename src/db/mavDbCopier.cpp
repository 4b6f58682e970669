#include "mavDbCopier.h"

#include <exception>

#include "mavSkypeDbController.h"
#include "mavUtils.h"

TMavDbCopier::TMavDbCopier(std::string aBaseDirectory, TLogMsgDelegate aLogMsg)
    : baseDirectory(std::move(aBaseDirectory)), LogMsg(std::move(aLogMsg)) {}

void TMavDbCopier::log(const std::string& msg) const {
    if (LogMsg)
        LogMsg(msg);
}

void TMavDbCopier::copy(const std::string& aName, const std::string& aDestPath) {
    // An account name such as ".." would point the delete below at the cache's parent.
    if (!IsValidSkypeId(aName)) {
        log("Exception during copy: Invalid skypeId");
        return;
    }
    std::string source = baseDirectory;
    if (source.empty() || source.back() != '/')
        source += '/';
    source += aName + "/";
    // aDestPath ends with "/" too; the copy collapses the doubled separator.
    const std::string destination = aDestPath + "/" + aName;

    log("Copying from " + source);
    log("Deleting destination " + destination);
    try {
        DeleteTree(destination);
    } catch (...) {
        // The old copy stays; CopyFolder keeps whatever it cannot replace.
    }

    log("Copying " + source + " to " + destination);
    try {
        CopyFolder(source, destination);
    } catch (const std::exception& e) {
        log(std::string("Exception during copy: ") + e.what());
    } catch (...) {
        log("Exception during copy: unknown error");
    }
}

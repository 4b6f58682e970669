#include "mavDbCopier.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "sqliteDb.h"

namespace {

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void removeForGood(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Opens the copy read-write, which also rolls back a journal copied beside it, and asks
// SQLite whether the file is sound.
void checkDatabase(const std::string& file) {
    if (!exists(file))
        return;  // an account folder without a database is copied as it is
    std::string verdict;
    try {
        TSqliteConnection connection(file);
        auto check = connection.prepare("pragma quick_check");
        verdict = check->step() ? check->columnText(0) : std::string("no answer");
    } catch (const std::exception& e) {
        verdict = e.what();
    }
    if (verdict != "ok")
        throw std::runtime_error("The copy of " + file + " is damaged: " + verdict);
}

// Puts staging where destination is. When a destination exists the two change places in one
// step, so a reader finds the old folder or the new one, never none; staging then holds the
// old copy.
void swapInto(const std::string& staging, const std::string& destination) {
    if (!exists(destination)) {
        if (::rename(staging.c_str(), destination.c_str()) != 0)
            throw std::runtime_error("Cannot rename " + staging + ": " + std::strerror(errno));
        return;
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) ==
        0)
        return;
    if (errno != EINVAL && errno != ENOSYS)
        throw std::runtime_error("Cannot replace " + destination + ": " + std::strerror(errno));
    // A file system without the exchange: the old copy steps aside first.
    const std::string aside = staging + ".old";
    removeForGood(aside);
    if (::rename(destination.c_str(), aside.c_str()) != 0)
        throw std::runtime_error("Cannot replace " + destination + ": " + std::strerror(errno));
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::rename(aside.c_str(), destination.c_str());
        throw std::runtime_error("Cannot replace " + destination + ": " + reason);
    }
    ::rename(aside.c_str(), staging.c_str());
}

}  // namespace

TMavDbCopier::TMavDbCopier(std::string aBaseDirectory, TLogMsgDelegate aLogMsg)
    : baseDirectory(std::move(aBaseDirectory)), LogMsg(std::move(aLogMsg)) {}

void TMavDbCopier::log(const std::string& msg) const {
    if (LogMsg)
        LogMsg(msg);
}

bool TMavDbCopier::copy(const std::string& aName, const std::string& aDestPath,
                        const TCancelled& cancelled, std::string* error, const TSwapIn& swapIn) {
    auto failed = [&](const std::string& reason) {
        log("Exception during copy: " + reason);
        if (error)
            *error = reason;
        return false;
    };
    // An account name such as ".." would point the copy at the cache's parent.
    if (!IsValidSkypeId(aName))
        return failed("Invalid skypeId");
    std::string source = baseDirectory;
    if (source.empty() || source.back() != '/')
        source += '/';
    source += aName + "/";
    // aDestPath ends with "/" too; the copy collapses the doubled separator.
    const std::string destination = aDestPath + "/" + aName;
    // Hidden, so that no scan of the cache takes it for an account.
    std::string folder = aDestPath;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    const std::string staging = folder + ".staging-" + aName;

    log("Copying from " + source);
    log("Deleting destination " + destination);
    log("Copying " + source + " to " + destination);
    try {
        removeForGood(staging);  // left over from a copy that was cut short
        CopyFolder(source, staging, cancelled);
        if (cancelled && cancelled())
            throw std::runtime_error("Copy cancelled");
        const std::string database = staging + "/main.db";
        checkDatabase(database);
        if (exists(database))
            MakeCacheDatabase(database);
        const auto swap = [&] { swapInto(staging, destination); };
        if (swapIn)
            swapIn(aName, database, swap);
        else
            swap();
    } catch (const std::exception& e) {
        removeForGood(staging);
        return failed(e.what());
    } catch (...) {
        removeForGood(staging);
        return failed("unknown error");
    }
    // The previous copy, now in staging's place, is the agent's own: it goes for good, not to a
    // trash where a whole history would stay unseen. Readers that still have it open keep it.
    removeForGood(staging);
    return true;
}

/*
 * Gathers the agent's system helpers: cutting and escaping text for logs, HTML encoding, finding
 * the client program, timestamps and HMAC, folder listing, recursive copying and replacing a file
 * in one rename. The copy path runs CopyFolder, then copyFolderInto, which lists entries through
 * listEntries and hands each file to copyOneFile and copyContent, keeping the first error and
 * carrying on. Files go through POSIX calls; Qt is used only for the program's folder and standard
 * locations.
 */
#include "mavUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

const char* const kClientProgramName = "skype-sim";

// Only a to z change, whatever the C locale; bytes of UTF-8 sequences pass unchanged.
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A path already ending in "/" stays as it is; an empty path becomes "/".
std::string withTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Every run of "/" becomes a single "/".
std::string collapseSlashes(const std::string& path) {
    // "a//b///c/" becomes "a/b/c/"; one trailing slash stays.
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    return out;
}

// A regular file the calling process may execute, both checks following symbolic links; an empty
// path is refused before any system call.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With a Qt application object the folder comes from Qt, otherwise from the /proc/self/exe link.
// Empty when that link cannot be read, and the caller then skips the look beside the program.
std::string runningExecutableDir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath().toStdString();
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return exe.parent_path().string();
}

bool maskMatches(const std::string& mask, const std::string& name) {
    // "*.*" is taken as every name, names without a dot included, which fnmatch would not give;
    // other masks go to fnmatch with no flags, so "*" also matches names that start with ".".
    if (mask == "*.*")
        return true;
    return ::fnmatch(mask.c_str(), name.c_str(), 0) == 0;
}

enum class EntryKind { File, Folder };

// Names in the folder part of `path` that match its mask (the part after the last "/").
// Files are regular files (symbolic links to them included); folders are real folders,
// never links, and never hidden ones.
std::vector<std::string> listEntries(const std::string& path, EntryKind kind) {
    std::vector<std::string> names;
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string mask = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (!maskMatches(mask, name))
            continue;
        std::string full = withTrailingSlash(folder) + name;
        struct stat st {};
        if (kind == EntryKind::File) {
            // stat follows links, so a link to a regular file counts; a dangling link fails stat
            // and is dropped.
            if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                names.push_back(name);
        } else {
            // lstat does not follow links, so a link to a folder is never listed and
            // copyFolderInto never descends through one.
            if (name[0] != '.' && ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Owns one descriptor and closes it on scope exit, so each early throw in copyOneFile releases
// both files; copying is forbidden, since two owners would close the same number twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (a late write error shows up here).
    bool close() {
        // fd_ is cleared before the call, so the destructor never closes the number again,
        // whatever close returns.
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Moves every byte from `in` to `out` inside the kernel where it can: copy_file_range first
// (which also lets file systems share extents), then sendfile, then plain reads and writes.
// Copies until the end of the source, so a file that grows while it is copied is copied whole.
void copyContent(int in, int out) {
    // At most 1 GiB per call; each method repeats until a call reports 0 bytes, the end of the
    // source.
    constexpr size_t kChunk = size_t{1} << 30;
    bool rangeCopy = true;
    bool sendFile = true;
    for (;;) {
        if (rangeCopy) {
            // Null offsets make the kernel use and advance both files' own positions, so a
            // fallback that takes over continues where the previous method stopped, with no byte
            // copied twice.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return;
            if (errno == EINTR)
                continue;
            // These errors move on to sendfile for this pair of files; any other error ends the
            // copy with an exception.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EPERM)
                throw std::runtime_error(errnoText(errno));
            rangeCopy = false;
            continue;
        }
        if (sendFile) {
            ssize_t n = ::sendfile(out, in, nullptr, kChunk);
            if (n > 0)
                continue;
            if (n == 0)
                return;
            if (errno == EINTR)
                continue;
            // Only EINVAL and ENOSYS move on to plain reads; ENOSPC, for one, ends the copy.
            if (errno != EINVAL && errno != ENOSYS)
                throw std::runtime_error(errnoText(errno));
            sendFile = false;
            continue;
        }
        // A 1 MiB buffer; the inner loop writes until every byte read is out, since write may take
        // fewer bytes than offered.
        std::vector<char> buf(size_t{1} << 20);
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::runtime_error(errnoText(errno));
            if (n == 0)
                return;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    throw std::runtime_error(errnoText(errno));
                done += w;
            }
        }
    }
}

enum class CopyResult { Copied, Exists };

// Copies one file; an existing destination is left alone. On failure the partly written
// destination is removed and the error is thrown.
CopyResult copyOneFile(const std::string& source, const std::string& dest) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw std::runtime_error("Cannot read " + source + ": " + errnoText(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        throw std::runtime_error("Cannot read " + source + ": " + errnoText(errno));
    // O_EXCL makes the open fail with EEXIST when dest exists, so an existing file is never
    // truncated; the new file gets the source's permission bits, setuid and sticky included,
    // filtered by the umask.
    FileDescriptor out(
        ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) {
        if (errno == EEXIST)
            return CopyResult::Exists;
        throw std::runtime_error("Cannot create " + dest + ": " + errnoText(errno));
    }
    // A failure after the create removes only the file this call made, since an existing
    // destination returned Exists before.
    try {
        copyContent(in.get(), out.get());
        // The copy gets the source's access and modification times, as read before copying began.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.get(), times);
        if (!out.close())
            throw std::runtime_error(errnoText(errno));
    } catch (const std::exception& e) {
        ::unlink(dest.c_str());
        throw std::runtime_error("Cannot copy " + source + " to " + dest + ": " + e.what());
    }
    return CopyResult::Copied;
}

void makeFolder(const std::string& path, bool withParents) {
    // create_directories also makes missing parents, create_directory needs them; the isDirectory
    // check also refuses a path that exists as a file.
    std::error_code ec;
    if (withParents)
        std::filesystem::create_directories(path, ec);
    else
        std::filesystem::create_directory(path, ec);
    if (ec || !isDirectory(path))
        throw std::runtime_error("Cannot create folder " + path +
                                 (ec ? ": " + ec.message() : std::string()));
}

// `destRoot` identifies the top destination folder, so a destination that lies inside the
// source is never copied into itself.
void copyFolderInto(const std::string& sourcePath, const std::string& destPath,
                    const struct stat& destRoot, std::string& firstError,
                    const std::function<bool()>& cancelled) {
    // Files come first and a failure is only noted: the first error text is kept and the rest are
    // still copied. Cancellation is checked before each file only, so a folder without files is
    // entered unchecked.
    for (const std::string& name : FindAllFiles(sourcePath + "*.*")) {
        if (cancelled && cancelled())
            throw std::runtime_error("Copy cancelled");
        try {
            copyOneFile(sourcePath + name, destPath + name);
        } catch (const std::exception& e) {
            if (firstError.empty())
                firstError = e.what();
        }
    }
    for (const std::string& name : FindAllFolders(sourcePath + "*")) {
        struct stat st {};
        // Skips the subfolder that is the destination itself (same device and inode), so copying
        // "a/" into "a/copy/" does not copy "copy" into itself over and over.
        if (::stat((sourcePath + name).c_str(), &st) == 0 && st.st_dev == destRoot.st_dev &&
            st.st_ino == destRoot.st_ino)
            continue;
        std::string destSub = destPath + name;
        // An existing destination folder is reused, and files already in it stay as they are,
        // since copyOneFile leaves them alone.
        if (!isDirectory(destSub))
            makeFolder(destSub, false);
        copyFolderInto(sourcePath + name + "/", destSub + "/", destRoot, firstError, cancelled);
    }
}

}  // namespace

std::string CutText(std::string_view text, size_t maxBytes) {
    // The result can exceed maxBytes by the suffix, which names the full length. "héllo" (6 bytes)
    // cut at 2: text[2] is the second byte of "é", so keep drops to 1 and the result is "h... [6
    // bytes]".
    if (text.size() <= maxBytes)
        return std::string(text);
    size_t keep = maxBytes;
    // Step back over continuation bytes so the cut falls between two characters.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80)
        --keep;
    return std::string(text.substr(0, keep)) + "... [" + std::to_string(text.size()) + " bytes]";
}

// Newline, return and tab become \n, \r and \t; other control bytes and DEL become \x and two
// lower-case hex digits; bytes from 0x80 up are kept, so UTF-8 text stays readable and one entry
// stays one line.
std::string LogLineText(std::string_view text, size_t maxBytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escape[4] = {'\\', 0, 0, 0};
        size_t length = 1;
        if (c == '\n' || c == '\r' || c == '\t') {
            escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            length = 2;
        } else if (c < 0x20 || c == 0x7f) {
            escape[1] = 'x';
            escape[2] = hex[c >> 4];
            escape[3] = hex[c & 0x0f];
            length = 4;
        } else {
            escape[0] = static_cast<char>(c);
        }
        // An escape is added whole or not at all: "a\nb" with maxBytes 2 keeps "a", stops at the
        // newline (1 + 2 > 2) and returns "a... [3 bytes]".
        if (out.size() + length > maxBytes)
            break;
        out.append(escape, length);
    }
    if (i == text.size())
        return out;
    // Step back over continuation bytes so the cut falls between two characters.
    while (i > 0 && !out.empty() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) {
        // Bytes from 0x80 up were copied unescaped, so each step back is one byte of out; the loop
        // stops after removing the lead byte, so no partial character remains.
        --i;
        out.pop_back();
    }
    return out + "... [" + std::to_string(text.size()) + " bytes]";
}

// Expects p on the opening quote: with s = "\"a\"\"b\"x" and p = 0 it returns a"b and leaves p at
// 6, on the x. A doubled quote stands for one; without a closing quote the rest of s is returned
// and p ends at s.size().
std::string ReadQuoted(const std::string& s, size_t& p) {
    std::string text;
    ++p;
    while (p < s.size()) {
        if (s[p] == '"') {
            if (p + 1 < s.size() && s[p + 1] == '"') {
                text += '"';
                p += 2;
                continue;
            }
            ++p;
            return text;
        }
        text += s[p++];
    }
    return text;
}

// All five characters with meaning in HTML are replaced, so the result fits element text and
// attribute values in either kind of quote.
std::string HtmlEncode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Looks in three places in turn: the environment, the fixed program name beside the running
// executable, then a PATH search by Qt; an empty result means none was found.
std::string SkypeClientProgram() {
    // A program named by the environment is the only one considered, so a test or a user can
    // also say "no client here".
    if (const char* configured = std::getenv("PLOVIK_SKYPE_CLIENT"); configured && *configured)
        return isExecutableFile(configured) ? configured : std::string();
    std::string dir = runningExecutableDir();
    if (!dir.empty()) {
        std::string beside = withTrailingSlash(dir) + kClientProgramName;
        if (isExecutableFile(beside))
            return beside;
    }
    return QStandardPaths::findExecutable(QString::fromLatin1(kClientProgramName)).toStdString();
}

bool SkypeIsInstalled() {
    return !SkypeClientProgram().empty();
}

// "0xab12" becomes "0X'AB12'": the first "x" turns into "X'", everything is upper-cased and "'"
// closes it; text without "x" is only upper-cased and gets the closing apostrophe.
std::string SkypeGuidToDbGuid(const std::string& skypeGuid) {
    std::string s = skypeGuid;
    size_t x = s.find('x');
    if (x != std::string::npos)
        s.replace(x, 1, "X'");
    for (char& c : s)
        c = asciiUpper(c);
    return s + "'";
}

// aDateTime counts days, so its distance from UnixStartDate times 86400 is seconds: UnixStartDate
// + 1.5 gives 129600.
int64_t DateTimeToUXTimeStamp(double aDateTime) {
    // nearbyint follows the current rounding mode, which is round-half-to-even by default.
    return static_cast<int64_t>(std::nearbyint((aDateTime - UnixStartDate) * 86400.0));
}

int64_t GetTimeStamp() {
    using namespace std::chrono;
    // Milliseconds since 1970 over 86400000 give days, which DateTimeToUXTimeStamp turns back into
    // the nearest whole second.
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    double dateTime = UnixStartDate + static_cast<double>(ms) / 86400000.0;
    return DateTimeToUXTimeStamp(dateTime);
}

// The lower-case hex HMAC-SHA1 of aText keyed with aSecret: 40 characters for the 20-byte digest.
std::string MakeSHA1Hash(const std::string& aText, const std::string& aSecret) {
    static const unsigned char kEmpty = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty key or text is passed as a pointer to a static byte with length 0.
    const void* key = aSecret.empty() ? static_cast<const void*>(&kEmpty) : aSecret.data();
    const unsigned char* data =
        aText.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(aText.data());
    if (!HMAC(EVP_sha1(), key, static_cast<int>(aSecret.size()), data, aText.size(), digest,
              &length))
        throw std::runtime_error("HMAC-SHA1 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

std::vector<std::string> FindAllFiles(const std::string& Path) {
    return listEntries(Path, EntryKind::File);
}

std::vector<std::string> FindAllFolders(const std::string& Path) {
    return listEntries(Path, EntryKind::Folder);
}

// True only when both paths exist and name the same device and inode, so a hard link or another
// spelling of the same path counts as the same file.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void CopyFolder(const std::string& sourcePath, const std::string& destPath,
                const std::function<bool()>& cancelled) {
    std::string dest = collapseSlashes(withTrailingSlash(destPath));
    // Both paths get a trailing slash so names can be appended directly.
    std::string source = withTrailingSlash(sourcePath);
    if (!isDirectory(dest))
        makeFolder(dest, true);
    struct stat destRoot {};
    // The destination's device and inode, taken once it exists, let copyFolderInto skip it when it
    // lies inside the source.
    if (::stat(dest.c_str(), &destRoot) != 0)
        throw std::runtime_error("Cannot create folder " + dest + ": " + errnoText(errno));
    std::string firstError;
    copyFolderInto(source, dest, destRoot, firstError, cancelled);
    // File errors surface only here, after all else was copied, as the first one met; a cancel or
    // a folder that cannot be made throws at once, and what was copied stays.
    if (!firstError.empty())
        throw std::runtime_error(firstError);
}

void WriteFileWhole(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the target in one step: readers see the old text or the new, never a part.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error("Cannot create file \"" + temp + "\". " + errnoText(errno));
    auto fail = [&](const std::string& what) {
        const std::string reason = what + ": " + errnoText(errno);
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        throw std::runtime_error(reason);
    };
    ::fchmod(fd, 0600);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so ENOSPC gives the message a reason.
            if (n == 0)
                errno = ENOSPC;
            fail("Cannot write \"" + temp + "\"");
        }
        done += static_cast<size_t>(n);
    }
    // fsync before the rename puts the data on disk before the name points to it.
    if (::fsync(fd) != 0)
        fail("Cannot write \"" + temp + "\"");
    const int closing = fd;
    // fd is cleared first, so fail does not close it again when close reports an error.
    fd = -1;
    if (::close(closing) != 0)
        fail("Cannot write \"" + temp + "\"");
    if (::rename(temp.c_str(), path.c_str()) != 0)
        fail("Cannot replace \"" + path + "\"");
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Syncing the folder makes the rename itself durable; failures here go unreported.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::string GetAppDataRoot() {
    std::string root;
    // A non-empty APPDATA wins; otherwise Qt's generic data location.
    if (const char* appData = std::getenv("APPDATA"); appData && *appData)
        root = appData;
    else
        root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
    // Trailing slashes go, so callers can append "/name": "/data/" becomes "/data", while "/"
    // stays.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::string getSkypeAppDataLocation() {
    // A missing folder is an error here, never created.
    std::string path = GetAppDataRoot() + "/Skype/";
    if (!isDirectory(path))
        throw std::runtime_error(path + " does not exist");
    return path;
}

std::string getMyAppDataLocation() {
    std::string path = GetAppDataRoot() + "/PlovikChatSearch/";
    // Creation errors go unreported; the path is returned either way, and later file operations in
    // it fail instead.
    if (!isDirectory(path)) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
    }
    return path;
}

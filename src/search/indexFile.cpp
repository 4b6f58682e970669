#include "indexFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace search {

namespace {

constexpr char kMagic[8] = {'P', 'L', 'V', 'K', 'S', 'I', 'D', 'X'};
constexpr uint32_t kFormatVersion = 4;
constexpr uint32_t kByteOrderMark = 0x01020304;
constexpr size_t kChecksumBytes = 32;

using TChecksum = std::array<unsigned char, kChecksumBytes>;

TChecksum sha256(const char* data, size_t size) {
    TChecksum sum{};
    unsigned int n = 0;
    if (EVP_Digest(data, size, sum.data(), &n, EVP_sha256(), nullptr) != 1 || n != sum.size())
        throw std::runtime_error("Cannot compute the checksum of the search index");
    return sum;
}

int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

void writeFingerprint(TByteWriter& out, const TDbFingerprint& f) {
    out.value(f.device);
    out.value(f.inode);
    out.value(f.size);
    out.value(f.modifiedNs);
    out.value(f.changeCounter);
    out.value(f.walSize);
    out.value(f.walModifiedNs);
}

TDbFingerprint readFingerprint(TByteReader& in) {
    TDbFingerprint f;
    f.device = in.value<uint64_t>();
    f.inode = in.value<uint64_t>();
    f.size = in.value<uint64_t>();
    f.modifiedNs = in.value<int64_t>();
    f.changeCounter = in.value<uint32_t>();
    f.walSize = in.value<uint64_t>();
    f.walModifiedNs = in.value<int64_t>();
    return f;
}

void writeAll(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(systemError("Cannot write", path));
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

bool IsSameDbFile(const std::string& dbPath, const TDbFingerprint& fingerprint) {
    struct stat st {};
    return ::stat(dbPath.c_str(), &st) == 0 && st.st_dev == fingerprint.device &&
           st.st_ino == fingerprint.inode;
}

TDbFingerprint ReadDbFingerprint(const std::string& dbPath) {
    struct stat st {};
    if (::stat(dbPath.c_str(), &st) != 0)
        throw std::runtime_error(systemError("Cannot read", dbPath));
    TDbFingerprint f;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = static_cast<uint64_t>(st.st_size);
    f.modifiedNs = nanoseconds(st.st_mtim);
    std::ifstream file(dbPath, std::ios::binary);
    unsigned char header[28] = {};
    if (file.read(reinterpret_cast<char*>(header), sizeof header))
        f.changeCounter = static_cast<uint32_t>(header[24]) << 24 | header[25] << 16 |
                          header[26] << 8 | header[27];
    // The log only grows until a checkpoint, which changes the database file itself; its time
    // stamp says nothing more (an emptied log and no log are the same state).
    struct stat wal {};
    if (::stat((dbPath + "-wal").c_str(), &wal) == 0)
        f.walSize = static_cast<uint64_t>(wal.st_size);
    return f;
}

std::string IndexFilePath(const std::string& dbPath) {
    return dbPath + ".search";
}

TIndexFileWriter::TIndexFileWriter(std::string path)
    : path_(std::move(path)), temporary_(path_ + ".new") {}

TIndexFileWriter::~TIndexFileWriter() {
    discard();
}

void TIndexFileWriter::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
    fd_ = -1;
}

void TIndexFileWriter::write(const TDbFingerprint& fingerprint, const TIndexData& data) {
    discard();
    // Whatever has the temporary name (a file left by a crash, a FIFO that would block the
    // open) goes first: the index is written to a new regular file only.
    ::unlink(temporary_.c_str());
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw std::runtime_error(systemError("Cannot create", temporary_));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot compute the checksum of the search index");
    size_t written = 0;
    {
        TByteWriter out([&](std::string_view bytes) {
            if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
                throw std::runtime_error("Cannot compute the checksum of the search index");
            writeAll(fd_, bytes.data(), bytes.size(), temporary_);
            written += bytes.size();
        });
        for (char c : kMagic)
            out.value(c);
        out.value(kFormatVersion);
        out.value(kByteOrderMark);
        writeFingerprint(out, fingerprint);
        data.write(out);
        out.flush();
    }
    TChecksum sum{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), sum.data(), &n) != 1 || n != sum.size())
        throw std::runtime_error("Cannot compute the checksum of the search index");
    writeAll(fd_, reinterpret_cast<const char*>(sum.data()), sum.size(), temporary_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) != written + sum.size())
        throw std::runtime_error("The search index was not written whole to " + temporary_);
}

void TIndexFileWriter::commit() {
    if (fd_ < 0)
        throw std::logic_error("Nothing was written to " + temporary_);
    if (::fsync(fd_) != 0)
        throw std::runtime_error(systemError("Cannot sync", temporary_));
    ::close(fd_);
    fd_ = -1;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        std::string error = systemError("Cannot rename", temporary_);
        ::unlink(temporary_.c_str());
        throw std::runtime_error(error);
    }
}

std::optional<TSavedIndex> LoadIndexFile(const std::string& path) {
    // Not blocking: a FIFO (or a device) in the index's place would otherwise hold the open
    // until someone writes to it. Anything but a regular file is a damaged index.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw TIndexFileDamaged(systemError("Cannot read", path));
    }
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const auto size = static_cast<size_t>(st.st_size);
    if (!sized || size < sizeof kMagic + kChecksumBytes) {
        ::close(fd);
        throw TIndexFileDamaged(path + " is not a search index");
    }
    // The index's arrays stay where they lie in the mapping, which lives as long as one of them
    // does. Private and writable: what the index changes in place is copied page by page, never
    // written to the file, and a file renamed over this one later leaves the mapping as it was.
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        throw TIndexFileDamaged(systemError("Cannot read", path));
    std::shared_ptr<void> mapping(mapped, [size](void* p) { ::munmap(p, size); });
    // Read ahead as a whole: the checksum reads every page now, and the searches read them
    // again later (sequential reading would let the kernel drop each page once read).
    ::madvise(mapped, size, MADV_WILLNEED);
    const auto* bytes = static_cast<const char*>(mapped);

    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        throw TIndexFileDamaged(path + " is not a search index");
    const size_t body = size - kChecksumBytes;
    if (sha256(bytes, body) != *reinterpret_cast<const TChecksum*>(bytes + body))
        throw TIndexFileDamaged(path + " is damaged: its checksum does not match");

    TByteReader in(bytes + sizeof kMagic, body - sizeof kMagic, mapping, bytes);
    if (in.value<uint32_t>() != kFormatVersion || in.value<uint32_t>() != kByteOrderMark)
        throw TIndexFileDamaged(path + " was written by another version");
    TDbFingerprint fingerprint = readFingerprint(in);
    TIndexData data = TIndexData::read(in);
    if (!in.atEnd())
        throw TIndexFileDamaged(path + " has bytes after the index");
    return TSavedIndex{fingerprint, std::move(data)};
}

}  // namespace search

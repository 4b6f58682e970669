/*
 * Tests the general helpers against real files in temporary folders and a changed environment:
 * HTML and log-line text, the blob literal form of an identifier, day-number time conversion,
 * keyed SHA-1 digests, wildcard folder listing, recursive copying, data-folder lookup and finding
 * the client program. The helpers at the top build inputs, and the FolderListing fixture builds
 * one shared layout before each of its tests. That layout includes a link back to its own folder.
 */
#include "mavUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>

#include "testSupport.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// The same seed gives the same bytes on each run, and every byte value can appear.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Writes a file, making its folder first.
void put(const std::string& path, const std::string& content) {
    makeDirs(std::filesystem::path(path).parent_path().string());
    writeFile(path, content);
}

// Mode 0755 makes the file runnable for the client-program lookups; the default content is only a
// shell line.
void makeExecutable(const std::string& path, const std::string& content = "#!/bin/sh\n") {
    writeFile(path, content);
    chmod(path.c_str(), 0755);
}

}  // namespace

TEST(HtmlEncode, EncodesTheFiveSpecialCharacters) {
    struct Case {
        std::string in, out;
    };
    // An ampersand is encoded even when it already starts an entity, so "&lt;" in the input shows
    // as written. Bytes above 0x7f pass through unchanged.
    const Case cases[] = {
        {"plain text, no specials", "plain text, no specials"},
        {"", ""},
        {"a & b", "a &amp; b"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's Bob's", "it&apos;s Bob&apos;s"},
        {"&lt; stays visible", "&amp;lt; stays visible"},
        {"''", "&apos;&apos;"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HtmlEncode(c.in), c.out) << c.in;
}

// A value from outside must not split a log line or forge one: every control character becomes
// an escape, UTF-8 stays, and a cut counts the escapes and falls between two characters.
TEST(LogLineText, EscapesControlCharactersAndKeepsUtf8) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    // Cuts count the escaped length. In "ab\ncd" with max 3, "ab" is 2 bytes and the escape would
    // make 4, so the cut falls after "ab". A two-byte character after "a" with max 2 is dropped
    // whole. The suffix gives the input's byte count, 5 and 4 here.
    const Case cases[] = {
        {"plain text", 100, "plain text"},
        {"a\nHTTP request /bye", 100, "a\\nHTTP request /bye"},
        {std::string("q\0x", 3), 100, "q\\x00x"},
        {"\r\n\t\x01\x1f\x7f", 100, "\\r\\n\\t\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac", 100, "caf\xc3\xa9 \xe2\x82\xac"},
        {"back\\slash ~ \x20", 100, "back\\slash ~  "},
        {"abcdef", 4, "abcd... [6 bytes]"},
        // An escape is not cut in two, nor is a character.
        {"ab\ncd", 3, "ab... [5 bytes]"},
        {"a\u00e9b", 2, "a... [4 bytes]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogLineText(c.in, c.max), c.out) << c.in;
}

TEST(SkypeGuidToDbGuid, ConvertsToQuotedBlobForm) {
    // A leading lower-case x becomes X' and the rest is upper-cased, with a closing quote added.
    // Without that x, as with "AB" or "X0a", only the quote is appended.
    EXPECT_EQ(SkypeGuidToDbGuid("x0a1b"), "X'0A1B'");
    EXPECT_EQ(SkypeGuidToDbGuid("xdeadbeef00"), "X'DEADBEEF00'");
    EXPECT_EQ(SkypeGuidToDbGuid("AB"), "AB'");
    // Only the first lower-case x starts the literal; later ones are just upper-cased.
    EXPECT_EQ(SkypeGuidToDbGuid("x0axb"), "X'0AXB'");
    EXPECT_EQ(SkypeGuidToDbGuid("X0a"), "X0A'");
}

TEST(DateTimeToUXTimeStamp, ConvertsDaysToSecondsRoundingHalfToEven) {
    struct Case {
        double dateTime;
        int64_t seconds;
    };
    // 1/256 of a day is exactly 337.5 s and 3/256 exactly 1012.5 s: true ties.
    const Case cases[] = {
        {25569.0, 0},
        {25570.0, 86400},
        {25569.5, 43200},
        {25568.5, -43200},
        {0.0, -2209161600},
        {25569.0 + 1.0 / 256, 338},
        {25569.0 + 3.0 / 256, 1012},
        {25569.0 - 1.0 / 256, -338},
        {25569.0 - 3.0 / 256, -1012},
        {45000.25, 1678860000},
        {51136.0, 2208988800},  // 2040-01-01: past the 32-bit end in 2038
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateTimeToUXTimeStamp(c.dateTime), c.seconds) << c.dateTime;
}

TEST(GetTimeStamp, IsTheCurrentUnixTime) {
    // std::time truncates, so a stamp rounded to the nearest second may be one above the later
    // reading but never below the earlier one.
    int64_t before = std::time(nullptr);
    int64_t stamp = GetTimeStamp();
    int64_t after = std::time(nullptr);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after + 1);  // rounded to the nearest second
}

TEST(MakeSHA1Hash, MatchesHmacSha1ReferenceVectors) {
    struct Case {
        std::string text, key, digest;
    };
    // Arguments are (text, key) and the digest is lower-case hex. The cases cover short keys, keys
    // longer than the 64-byte block, and an empty text with an empty key.
    const Case cases[] = {
        {"Hi There", std::string(20, '\x0b'), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"what do ya want for nothing?", "Jefe", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(50, '\xdd'), std::string(20, '\xaa'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(50, '\xcd'),
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"Test With Truncation", std::string(20, '\x0c'),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xaa'),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         std::string(80, '\xaa'), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeSHA1Hash(c.text, c.key), c.digest) << c.text;
}

TEST(MakeSHA1Hash, KeepsEmbeddedZeroBytes) {
    // The length comes from the std::string, so bytes after a zero in the text or the key still
    // change the digest.
    std::string withZero("a\0b", 3);
    EXPECT_NE(MakeSHA1Hash(withZero, "k"), MakeSHA1Hash("a", "k"));
    EXPECT_NE(MakeSHA1Hash("m", std::string("k\0x", 3)), MakeSHA1Hash("m", "k"));
}

class FolderListing : public ::testing::Test {
  protected:
    void SetUp() override {
        put(dir / "main.db", "db");
        put(dir / "main.db-journal", "j");
        put(dir / ".hidden", "h");
        put(dir / "noext", "n");
        makeDirs(dir / "sub");
        makeDirs(dir / "sub.d");
        makeDirs(dir / ".thumbs");
        // A link to the fixture folder itself, which neither file nor folder listing may report.
        std::filesystem::create_directory_symlink(dir.path(), dir / "loop");
    }
    TestDir dir;
};

TEST_F(FolderListing, FindAllFilesListsFilesOnlyHiddenIncluded) {
    // Names come back without paths. "*.*" also matches "noext" and ".hidden", so it acts like
    // "*", and folders and the link never appear.
    EXPECT_THAT(FindAllFiles(dir.path() + "/*.*"),
                UnorderedElementsAre("main.db", "main.db-journal", ".hidden", "noext"));
    EXPECT_THAT(FindAllFiles(dir.path() + "/*"),
                UnorderedElementsAre("main.db", "main.db-journal", ".hidden", "noext"));
    EXPECT_THAT(FindAllFiles(dir.path() + "/*.db"), ElementsAre("main.db"));
    EXPECT_THAT(FindAllFiles(dir.path() + "/main.db*"),
                UnorderedElementsAre("main.db", "main.db-journal"));
    EXPECT_THAT(FindAllFiles(dir.path() + "/*.none"), IsEmpty());
}

TEST_F(FolderListing, FindAllFoldersSkipsHiddenFoldersLinksAndFiles) {
    // Only visible real folders are listed: ".thumbs" is hidden and "loop" is a link, so neither
    // shows under any pattern.
    EXPECT_THAT(FindAllFolders(dir.path() + "/*"), UnorderedElementsAre("sub", "sub.d"));
    EXPECT_THAT(FindAllFolders(dir.path() + "/*.*"), UnorderedElementsAre("sub", "sub.d"));
    EXPECT_THAT(FindAllFolders(dir.path() + "/*.d"), ElementsAre("sub.d"));
}

TEST(FolderListingEdges, EmptyForOnlyFilesOrMissingFolder) {
    TestDir dir;
    put(dir / "a.txt", "a");
    EXPECT_THAT(FindAllFolders(dir.path() + "/*"), IsEmpty());
    EXPECT_THAT(FindAllFiles(dir.path() + "/missing/*.*"), IsEmpty());
    EXPECT_THAT(FindAllFolders(dir.path() + "/missing/*"), IsEmpty());
}

TEST(CopyFolder, CopiesFilesAndVisibleSubfoldersRecursively) {
    TestDir dir;
    const std::string src = dir / "src";
    // Just over 3 MiB of random bytes, so a copy that stopped early or changed any byte fails the
    // comparison.
    const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
    makeDirs(src + "/sub/deeper");
    makeDirs(src + "/.thumbs");
    put(src + "/main.db", big);
    put(src + "/main.db-journal", "journal");
    put(src + "/.lock", "hidden file");
    put(src + "/sub/x.txt", "x");
    put(src + "/sub/deeper/y.txt", "y");
    put(src + "/.thumbs/t.png", "t");
    makeDirs(src + "/empty");

    // No level of this destination exists yet; CopyFolder has to create all of them.
    const std::string dest = dir / "cache/not/yet/there/acct";
    CopyFolder(src, dest);

    EXPECT_EQ(readFile(dest + "/main.db"), big);
    EXPECT_EQ(readFile(dest + "/main.db-journal"), "journal");
    EXPECT_EQ(readFile(dest + "/.lock"), "hidden file");
    EXPECT_EQ(readFile(dest + "/sub/x.txt"), "x");
    EXPECT_EQ(readFile(dest + "/sub/deeper/y.txt"), "y");
    EXPECT_TRUE(std::filesystem::is_directory(dest + "/empty"));
    // Hidden files such as ".lock" are copied, while hidden folders such as ".thumbs" are not.
    EXPECT_FALSE(fileExists(dest + "/.thumbs"));
}

TEST(CopyFolder, KeepsAnExistingDestinationFile) {
    TestDir dir;
    put(dir / "src/main.db", "new");
    put(dir / "src/other", "other");
    put(dir / "src/sub/inner", "new inner");
    put(dir / "dest/main.db", "old");
    makeDirs(dir / "dest/sub");
    put(dir / "dest/sub/inner", "old inner");

    // Copying into a filled destination merges. A file already there keeps its old content, also
    // inside an existing subfolder, and only missing files are added.
    CopyFolder(dir / "src", dir / "dest");

    EXPECT_EQ(readFile(dir / "dest/main.db"), "old");
    EXPECT_EQ(readFile(dir / "dest/sub/inner"), "old inner");
    EXPECT_EQ(readFile(dir / "dest/other"), "other");
}

TEST(CopyFolder, DoubledSlashesInTheDestinationAreCollapsed) {
    TestDir dir;
    put(dir / "src/a", "a");
    CopyFolder(dir / "src/", dir.path() + "//out///acct//");
    EXPECT_EQ(readFile(dir / "out/acct/a"), "a");
}

TEST(CopyFolder, NeverCopiesTheDestinationIntoItselfOrFollowsFolderLinks) {
    TestDir dir;
    put(dir / "src/a", "a");
    put(dir / "src/sub/b", "b");
    std::filesystem::create_directory_symlink(dir / "src", dir / "src/sub/up");

    // The destination lies inside the source, so the walk must not descend into the copy it is
    // making. The link "up" points back at the source and is neither followed nor copied.
    CopyFolder(dir / "src", dir / "src/sub/backup");

    EXPECT_EQ(readFile(dir / "src/sub/backup/a"), "a");
    EXPECT_EQ(readFile(dir / "src/sub/backup/sub/b"), "b");
    EXPECT_FALSE(fileExists(dir / "src/sub/backup/sub/backup"));
    EXPECT_FALSE(fileExists(dir / "src/sub/backup/sub/up"));
}

TEST(CopyFolder, ThrowsWhenTheDestinationCannotBeCreated) {
    TestDir dir;
    put(dir / "src/a", "a");
    put(dir / "blocker", "a file where a folder should go");
    EXPECT_THROW(CopyFolder(dir / "src", dir / "blocker/acct"), std::runtime_error);

    // A subfolder that cannot be made fails the copy too; the files copied so far stay.
    makeDirs(dir / "src/sub");
    // A file stands where the copy needs the "sub" folder, so this copy throws after "a" is
    // already written; nothing is rolled back.
    put(dir / "dest/sub", "file in the way");
    EXPECT_THROW(CopyFolder(dir / "src", dir / "dest"), std::runtime_error);
    EXPECT_EQ(readFile(dir / "dest/a"), "a");
}

TEST(AppDataLocations, FollowAppDataAndEndWithSlash) {
    TestDir dir;
    // The value ends in a slash, yet the root comes back without one; the derived locations end
    // with one.
    ScopedEnv appData("APPDATA", dir.path() + "/roaming/");

    EXPECT_EQ(GetAppDataRoot(), dir / "roaming");
    // The agent's own folder is created on the first request, and a second call gives the same
    // path.
    const std::string mine = getMyAppDataLocation();
    EXPECT_EQ(mine, dir / "roaming/PlovikChatSearch/");
    EXPECT_TRUE(std::filesystem::is_directory(mine));
    EXPECT_EQ(getMyAppDataLocation(), mine);

    try {
        getSkypeAppDataLocation();
        ADD_FAILURE() << "a missing client folder must be reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), dir / "roaming/Skype/ does not exist");
    }
    makeDirs(dir / "roaming/Skype");
    EXPECT_EQ(getSkypeAppDataLocation(), dir / "roaming/Skype/");
}

TEST(AppDataLocations, WithoutAppDataUseTheGenericDataFolder) {
    TestDir dir;
    ScopedEnv appData("APPDATA", std::nullopt);
    ScopedEnv dataHome("XDG_DATA_HOME", dir / "xdg");
    EXPECT_EQ(GetAppDataRoot(), dir / "xdg");
}

TEST(SkypeClientProgram, PrefersAnExecutableNamedByTheEnvironment) {
    TestDir dir;
    makeExecutable(dir / "my-client");
    ScopedEnv client("PLOVIK_SKYPE_CLIENT", dir / "my-client");
    EXPECT_EQ(SkypeClientProgram(), dir / "my-client");
    EXPECT_TRUE(SkypeIsInstalled());
}

TEST(SkypeClientProgram, AProgramNamedByTheEnvironmentThatCannotRunMeansNoClient) {
    TestDir dir;
    put(dir / "not-executable", "data");
    makeDirs(dir / "bin");
    makeExecutable(dir / "bin/skype-sim");
    ScopedEnv path("PATH", dir / "bin");
    // A configured program that is missing or not executable yields "" even though a runnable one
    // is on PATH, so the setting is not followed by a search.
    for (const std::string& configured : {dir / "not-executable", dir / "missing"}) {
        ScopedEnv client("PLOVIK_SKYPE_CLIENT", configured);
        EXPECT_EQ(SkypeClientProgram(), "") << configured;
        EXPECT_FALSE(SkypeIsInstalled());
    }
}

TEST(SkypeClientProgram, SkipsFilesOnThePathThatCannotBeRun) {
    TestDir dir;
    makeDirs(dir / "bin");
    makeExecutable(dir / "bin/skype-sim");
    makeDirs(dir / "bin2");
    put(dir / "bin2/skype-sim", "not executable");
    ScopedEnv client("PLOVIK_SKYPE_CLIENT", std::nullopt);
    // The non-executable copy comes first on PATH and is passed over for the one in "bin".
    ScopedEnv path("PATH", dir / "bin2" + ":" + dir / "bin");

    const std::string beside = QCoreApplication::applicationDirPath().toStdString() + "/skype-sim";
    // A runnable program beside the test binary wins over PATH, so the expected result depends on
    // the build folder.
    const std::string expected = access(beside.c_str(), X_OK) == 0 ? beside : dir / "bin/skype-sim";
    EXPECT_EQ(SkypeClientProgram(), expected);
}

/*
 * Checks the JSON helpers in ovJson.h. AppendJsonString writes one string in the Escaped, Minimal
 * or Local style, with or without the ANSI byte form. WriteJson lays out whole values, and
 * TJsonWriter streams the same text to a sink in pieces. The typed readers convert members
 * leniently, and parsing refuses nesting deeper than MAX_JSON_DEPTH. The string table fixes every
 * style's exact output for control characters, escapes, valid UTF-8 of each length and invalid
 * byte sequences.
 */
#include "ovJson.h"

#include <gtest/gtest.h>

namespace {

// Only Escaped changes with the ANSI flag; Minimal and Local must give the same text either way.
struct StringCase {
    std::string input;
    std::string escaped;      // code point form
    std::string escapedAnsi;  // UTF-8-as-ANSI form
    std::string minimal;
    std::string local;
};

// Built with an explicit length, because a "\0" inside a string literal would end the C string.
const std::string NUL(1, '\0');

const StringCase kStringCases[] = {
    {"plain", R"("plain")", R"("plain")", R"("plain")", R"("plain")"},
    {R"(a"b\c/d)", R"("a\"b\\c\/d")", R"("a\"b\\c\/d")", R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
    {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")", "\"\b\t\n\f\r\"", R"("\b\t\n\f\r")"},
    {"\x01\x1f", R"("\u0001\u001f")", R"("\u0001\u001f")", "\"\x01\x1f\"", R"("\u0001\u001f")"},
    {"a" + NUL + "b", R"("a\u0000b")", R"("a\u0000b")", R"("a\u0000b")", R"("a\u0000b")"},
    {"\x7f", "\"\x7f\"", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
    {"\xc3\xa9", R"("\u00e9")", R"("\u00c3\u00a9")", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
    {"\xe2\x82\xac", R"("\u20ac")", R"("\u00e2\u0082\u00ac")", "\"\xe2\x82\xac\"",
     "\"\xe2\x82\xac\""},
    {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", R"("\u00f0\u009f\u0098\u0080")",
     "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
    // Bytes that are not UTF-8: one \u00XX each when escaped, passed through in the minimal
    // style, one U+FFFD each in the local style (its answers must be valid UTF-8).
    {"a\xff"
     "b",
     R"("a\u00ffb")", R"("a\u00ffb")",
     "\"a\xff"
     "b\"",
     "\"a\xef\xbf\xbd"
     "b\""},
    {"\xc3", R"("\u00c3")", R"("\u00c3")", "\"\xc3\"", "\"\xef\xbf\xbd\""},
    {"\xc3(", R"("\u00c3(")", R"("\u00c3(")", "\"\xc3(\"", "\"\xef\xbf\xbd(\""},
    {"\xc0\xaf", R"("\u00c0\u00af")", R"("\u00c0\u00af")", "\"\xc0\xaf\"",
     "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")", R"("\u00ed\u00a0\u0080")", "\"\xed\xa0\x80\"",
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")", R"("\u00f4\u0090\u0080\u0080")",
     "\"\xf4\x90\x80\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\xe2\x82", R"("\u00e2\u0082")", R"("\u00e2\u0082")", "\"\xe2\x82\"",
     "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"caf\xc3\xa9\xff\xc3\xa9", R"("caf\u00e9\u00ff\u00e9")",
     R"("caf\u00c3\u00a9\u00ff\u00c3\u00a9")", "\"caf\xc3\xa9\xff\xc3\xa9\"",
     "\"caf\xc3\xa9\xef\xbf\xbd\xc3\xa9\""},
};

// AppendJsonString appends the string with its quotes. This helper starts from an empty string, so
// the result is just the one written string.
std::string write(const std::string& s, TJsonStyle style, bool ansi = false) {
    std::string out;
    AppendJsonString(out, s, style, ansi);
    return out;
}

TEST(JsonStringStyles, EachStyleWritesTheTableExactly) {
    for (const auto& c : kStringCases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(write(c.input, TJsonStyle::Escaped), c.escaped);
        EXPECT_EQ(write(c.input, TJsonStyle::Escaped, true), c.escapedAnsi);
        EXPECT_EQ(write(c.input, TJsonStyle::Minimal), c.minimal);
        EXPECT_EQ(write(c.input, TJsonStyle::Minimal, true), c.minimal);
        EXPECT_EQ(write(c.input, TJsonStyle::Local), c.local);
        EXPECT_EQ(write(c.input, TJsonStyle::Local, true), c.local);
    }
}

// Every control character, every escape and characters of each UTF-8 length.
std::string allKindsOfText() {
    std::string s;
    // All 32 control characters, NUL included; appending a char keeps NUL where a literal would
    // end the string.
    for (int c = 0; c < 0x20; ++c)
        s += static_cast<char>(c);
    s += "\"\\/ ~\x7f";
    s += "\xc3\xa9\xe2\x82\xac\xef\xbf\xbd\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf";
    return s;
}

TEST(JsonStringStyles, EscapedIsPureAsciiAndReadsBackAsTheSameText) {
    const std::string text = allKindsOfText();
    const std::string json = write(text, TJsonStyle::Escaped);
    // Every byte must be printable ASCII, from 0x20 to 0x7f exclusive.
    for (unsigned char c : json)
        ASSERT_TRUE(c >= 0x20 && c < 0x80) << int(c);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text);
}

TEST(JsonStringStyles, AnsiFormReadsBackAsOneCharacterPerByte) {
    const std::string text = "\xc3\xa9\xe2\x82\xac";
    const std::string back = nlohmann::json::parse(write(text, TJsonStyle::Escaped, true));
    // Each byte b became the character U+00bb, whose UTF-8 form is two bytes.
    EXPECT_EQ(back, "\xc3\x83\xc2\xa9\xc3\xa2\xc2\x82\xc2\xac");
}

TEST(JsonStringStyles, LocalIsValidJsonThatCarriesTheTextUnchanged) {
    const std::string text = allKindsOfText();
    const std::string json = write(text, TJsonStyle::Local);
    // Local keeps multibyte characters as raw bytes, so they appear unchanged in the output.
    EXPECT_NE(json.find("\xc3\xa9\xe2\x82\xac"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text);
}

TEST(JsonWriter, IndentedLocalLayout) {
    nlohmann::json v = nlohmann::json::parse(R"({"a":[1,{}],"b":[],"c":{"d":null,"e":true}})");
    // Two spaces per level and a space after each colon. Empty containers stay inline as {} and
    // []. Without an indent argument the output is compact.
    EXPECT_EQ(WriteJson(v, TJsonStyle::Local, 2),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"b\": [],\n"
              "  \"c\": {\n"
              "    \"d\": null,\n"
              "    \"e\": true\n"
              "  }\n"
              "}");
    EXPECT_EQ(WriteJson(v, TJsonStyle::Local), R"({"a":[1,{}],"b":[],"c":{"d":null,"e":true}})");
}

TEST(JsonWriter, CompactStylesIgnoreIndentationAndWriteNumbers) {
    nlohmann::json v = {{"n", -5}, {"u", 18446744073709551615ull}, {"f", 1.5}, {"s", "\xc3\xa9"}};
    // An indent has no effect here. The keys come out sorted because nlohmann's object keeps them
    // ordered, and the largest unsigned 64-bit value is written exactly.
    EXPECT_EQ(WriteJson(v, TJsonStyle::Escaped, 4),
              R"({"f":1.5,"n":-5,"s":"\u00e9","u":18446744073709551615})");
}

TEST(JsonWriter, DomWithInvalidUtf8IsWrittenInsteadOfThrowing) {
    nlohmann::json v = {{"body", std::string("ok\xff")}};
    EXPECT_THROW(v.dump(), nlohmann::json::exception);
    EXPECT_EQ(WriteJson(v, TJsonStyle::Local), "{\"body\":\"ok\xef\xbf\xbd\"}");
    EXPECT_EQ(WriteJson(v, TJsonStyle::Escaped), R"({"body":"ok\u00ff"})");
}

// A writer with a sink hands on exactly the text a writer into a string writes, in pieces that
// end between values and are never empty; nothing is held back after flush().
TEST(JsonWriter, SinkGetsTheSameTextInPieces) {
    const nlohmann::json v = nlohmann::json::parse(
        R"({"items":[{"a":"x\ny","b":[1,2,{}],"c":{"d":null}},{"a":"\u00e9","b":[],"c":{}}],)"
        R"("count":2,"long":"0123456789012345678901234567890123456789"})");
    for (TJsonStyle style : {TJsonStyle::Local, TJsonStyle::Minimal, TJsonStyle::Escaped}) {
        for (size_t pieceBytes : {size_t(1), size_t(7), size_t(64), size_t(1) << 16}) {
            std::vector<std::string> pieces;
            // With a piece size of 1, a piece is handed on at every point between values. With
            // 65536, the whole text fits and comes out in a single piece at flush.
            TJsonWriter w([&pieces](std::string_view p) { pieces.emplace_back(p); }, style, 2,
                          pieceBytes);
            w.value(v);
            w.flush();
            w.flush();  // nothing left: no empty piece
            std::string joined;
            for (const std::string& p : pieces) {
                EXPECT_FALSE(p.empty());
                joined += p;
            }
            EXPECT_EQ(joined, WriteJson(v, style, 2)) << pieceBytes;
            EXPECT_EQ(pieces.size() == 1, pieceBytes == (size_t(1) << 16)) << pieceBytes;
            EXPECT_TRUE(w.text().empty());
        }
    }
}

struct ReadCase {
    const char* member;  // the member's JSON value, or nullptr for a missing member
    std::string asString;
    int64_t asInt;
    bool asBool;
};

TEST(JsonReaders, MembersConvertToTheTypeAskedFor) {
    // A number in a string is read with surrounding spaces allowed, but the whole text must be
    // numeric: "12abc" reads as 0. Fractions truncate (1.9 gives 1, "2.5e1" gives 25). Containers
    // come back as compact JSON text. Bool is not taken from the int: "true" as a string reads as
    // int 0 but bool true, and the unsigned maximum reads as int 0 but bool true.
    const ReadCase cases[] = {
        {nullptr, "", 0, false},
        {"null", "", 0, false},
        {R"("12")", "12", 12, true},
        {"12", "12", 12, true},
        {R"(" -7 ")", " -7 ", -7, true},
        {"true", "true", 1, true},
        {"false", "false", 0, false},
        {R"("true")", "true", 0, true},
        {R"("FALSE")", "FALSE", 0, false},
        {"1.9", "1.9", 1, true},
        {R"("2.5e1")", "2.5e1", 25, true},
        {R"("abc")", "abc", 0, false},
        {R"("12abc")", "12abc", 0, false},
        {R"("")", "", 0, false},
        {"0", "0", 0, false},
        {"[1,2]", "[1,2]", 0, false},
        {R"({"k":"v"})", R"({"k":"v"})", 0, false},
        {"9223372036854775807", "9223372036854775807", 9223372036854775807LL, true},
        {"18446744073709551615", "18446744073709551615", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member ? c.member : "(missing)");
        nlohmann::json object = nlohmann::json::object();
        // A missing member and a null member must read the same.
        if (c.member)
            object["m"] = nlohmann::json::parse(c.member);
        EXPECT_EQ(JsonReadString(object, "m"), c.asString);
        EXPECT_EQ(JsonReadInt(object, "m"), c.asInt);
        EXPECT_EQ(JsonReadBool(object, "m"), c.asBool);
    }
}

TEST(JsonReaders, Int32RefusesValuesOutOfRange) {
    // 2147483648 is one past the 32-bit maximum, so it gives nullopt. The minimum is accepted even
    // from a string, and it is written as -2147483647 - 1 because negating the literal 2147483648
    // would need a wider type.
    nlohmann::json o =
        nlohmann::json::parse(R"({"a":2147483647,"b":2147483648,"c":"-2147483648"})");
    EXPECT_EQ(JsonTryInt32(o, "a"), 2147483647);
    EXPECT_EQ(JsonTryInt32(o, "b"), std::nullopt);
    EXPECT_EQ(JsonTryInt32(o, "c"), -2147483647 - 1);
}

TEST(JsonReaders, TextThatIsNotJsonReadsAsAllMissing) {
    for (const char* text : {"", "not json", "{\"a\":", "[1,2]", "17"}) {
        // Empty, non-JSON and truncated text, an array and a bare number all yield a value without
        // member "a".
        nlohmann::json v = JsonParseLenient(text);
        EXPECT_EQ(JsonReadString(v, "a"), "") << text;
        EXPECT_FALSE(JsonHas(v, "a")) << text;
    }
    nlohmann::json out = 5;
    // A failed parse must leave the target as it was.
    EXPECT_FALSE(JsonTryParse("{oops", out));
    EXPECT_EQ(out, 5);
}

}  // namespace

// Nesting beyond the limit is refused before anything walks it: a browser page can post a
// text of a few hundred kilobytes nested a hundred thousand levels deep.
TEST(JsonParsing, DeepNestingIsRefused) {
    // The starting value shows that a refused parse writes nothing.
    nlohmann::json out = "untouched";
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(JsonTryParse("{\"text\":" + deep + "}", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(JsonParseLenient(deep).is_null());
    // Exactly MAX_JSON_DEPTH levels are accepted and one more is refused, so the limit itself is
    // allowed.
    const std::string atLimit = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_TRUE(JsonTryParse(atLimit, out));
    EXPECT_FALSE(JsonTryParse("[" + atLimit + "]", out));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(JsonTryParse("{\"text\":\"" + std::string(1000, '[') + "\\\"\"}", out));
    EXPECT_EQ(JsonReadString(out, "text"), std::string(1000, '[') + "\"");
}

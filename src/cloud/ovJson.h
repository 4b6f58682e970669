// JSON text written by hand, so that every byte of stored text is accounted for, and lenient
// readers over nlohmann::json. nlohmann's dump() throws on invalid UTF-8, so nothing that may
// hold text from a database or a request goes through it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavDelegates.h"

enum class TJsonStyle {
    // For the cloud service. Compact and pure ASCII: \b \t \n \f \r \" \/ \\ and \u00XX for the
    // other control characters; every character outside ASCII as \uXXXX (surrogate pairs
    // above U+FFFF). Bytes that are not valid UTF-8 are written one \u00XX each.
    Escaped,
    // Compact; only the quotation mark, the backslash and the slash are escaped and NUL is
    // written as \u0000. Every other byte, control characters included, is written as it is.
    Minimal,
    // Answers of the local API: valid JSON (control characters escaped as \n, \t, \u001f ...),
    // UTF-8 text written unchanged, each byte sequence that is not UTF-8 written as U+FFFD.
    // Optionally indented.
    Local,
};

// Indentation of the local API's answers.
inline constexpr int LOCAL_JSON_INDENT = 2;

// Appends one JSON string literal (quotes included) to out.
// ansiForm: in the escaped style the text is written in its UTF-8-as-ANSI form, one \u00XX per
// byte of the UTF-8 text (é -> \u00c3\u00a9); the other styles write such a text like any other.
void AppendJsonString(std::string& out, std::string_view text, TJsonStyle style,
                      bool ansiForm = false);

// A streaming writer. Keys and values are written in call order; commas, colons and the
// indentation are the writer's business. Indentation applies to the local style only.
class TJsonWriter {
  public:
    explicit TJsonWriter(TJsonStyle style, int indent = -1);
    // Appends to out instead of an own buffer; out must outlive the writer.
    TJsonWriter(std::string& out, TJsonStyle style, int indent = -1);
    // Hands the text to sink as it is written, in pieces of about pieceBytes (each piece ends
    // where a value, key or bracket ends), so that a long text is never held whole; flush()
    // hands on the rest. text() and buffer() hold only what was not handed on yet.
    TJsonWriter(TTextSink sink, TJsonStyle style, int indent = -1, size_t pieceBytes = 64 * 1024);
    TJsonWriter(const TJsonWriter&) = delete;
    TJsonWriter& operator=(const TJsonWriter&) = delete;

    TJsonWriter& beginObject();
    TJsonWriter& endObject();
    TJsonWriter& beginArray();
    TJsonWriter& endArray();
    TJsonWriter& key(std::string_view name);

    TJsonWriter& string(std::string_view text);
    // The text in its UTF-8-as-ANSI form when the style is escaped.
    TJsonWriter& ansiString(std::string_view text);
    TJsonWriter& integer(int64_t value);
    TJsonWriter& boolean(bool value);
    TJsonWriter& null();
    // A whole value from a DOM (strings in their code point form).
    TJsonWriter& value(const nlohmann::json& value);

    const std::string& text() const { return *out_; }
    std::string& buffer() { return *out_; }
    // Hands what is written to the sink; does nothing without one.
    void flush();

  private:
    struct Level {
        bool isObject;
        bool empty;
    };
    void beforeValue();
    void newline(size_t depth);
    void close(char bracket);
    // Hands the buffer on once it holds a piece.
    void passOn() {
        if (sink_ && out_->size() >= pieceBytes_)
            flush();
    }

    std::string own_;
    std::string* out_;
    TTextSink sink_;
    size_t pieceBytes_ = 0;
    TJsonStyle style_;
    int indent_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

// A whole DOM as text in the given style.
std::string WriteJson(const nlohmann::json& value, TJsonStyle style, int indent = -1);
// A local API answer: valid JSON with stored text unchanged, indented.
inline std::string WriteLocalJson(const nlohmann::json& value, int indent = LOCAL_JSON_INDENT) {
    return WriteJson(value, TJsonStyle::Local, indent);
}

// Deepest nesting of arrays and objects accepted in parsed text. Everything the agent reads is
// two or three levels deep; deeper text is refused before it is parsed, so nothing that walks
// a value (writing it as text, say) can recurse without bound.
inline constexpr int MAX_JSON_DEPTH = 32;

// Parsing. JsonTryParse leaves out untouched and returns false when text is not JSON or nests
// deeper than MAX_JSON_DEPTH.
bool JsonTryParse(std::string_view text, nlohmann::json& out);
// Text that is not JSON gives a null value, in which every member reads as missing.
nlohmann::json JsonParseLenient(std::string_view text);

// The member of an object, or nullptr when value is no object or lacks the member.
const nlohmann::json* JsonMember(const nlohmann::json& object, std::string_view key);
bool JsonHas(const nlohmann::json& object, std::string_view key);

// One value converted to the type asked for: "12" reads as 12, 12 as "12", true as "true" and
// as 1, 1.9 as 1. nullopt when there is nothing to convert (null, an array asked as a number,
// a text that is no number).
std::optional<std::string> JsonAsString(const nlohmann::json& value);
std::optional<int64_t> JsonAsInt(const nlohmann::json& value);
std::optional<int32_t> JsonAsInt32(const nlohmann::json& value);
std::optional<bool> JsonAsBool(const nlohmann::json& value);

// Member readers: a missing member, or one that cannot be converted, reads as "", 0 or false.
std::string JsonReadString(const nlohmann::json& object, std::string_view key);
int64_t JsonReadInt(const nlohmann::json& object, std::string_view key);
bool JsonReadBool(const nlohmann::json& object, std::string_view key);
// The member when present and convertible, else nullopt.
std::optional<std::string> JsonTryString(const nlohmann::json& object, std::string_view key);
std::optional<int32_t> JsonTryInt32(const nlohmann::json& object, std::string_view key);

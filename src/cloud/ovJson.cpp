#include "ovJson.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

const char kHex[] = "0123456789abcdef";

void appendU16(std::string& out, unsigned unit) {
    char buf[6] = {'\\',
                   'u',
                   kHex[(unit >> 12) & 0xf],
                   kHex[(unit >> 8) & 0xf],
                   kHex[(unit >> 4) & 0xf],
                   kHex[unit & 0xf]};
    out.append(buf, 6);
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when the bytes there
// are not one (overlong forms, surrogates and values above U+10FFFF included).
size_t decodeUtf8(std::string_view s, size_t i, unsigned& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned b0 = byte(i);
    size_t len;
    unsigned min;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned b = byte(i + k);
        if ((b & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

// The escapes every style shares for the quotation mark and the backslash, and the short
// forms of the control characters used by the escaped and the local style.
bool appendShortEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\b':
            out += "\\b";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\f':
            out += "\\f";
            return true;
        case '\r':
            out += "\\r";
            return true;
        default:
            return false;
    }
}

void appendEscapedAscii(std::string& out, unsigned char c) {
    if (c == '/') {
        out += "\\/";
    } else if (!appendShortEscape(out, c)) {
        if (c < 0x20)
            appendU16(out, c);
        else
            out += static_cast<char>(c);
    }
}

void appendEscaped(std::string& out, std::string_view s, bool ansiForm) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            appendEscapedAscii(out, c);
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t len = ansiForm ? 0 : decodeUtf8(s, i, cp);
        if (len == 0) {
            appendU16(out, c);  // one character per byte
            ++i;
            continue;
        }
        if (cp <= 0xffff) {
            appendU16(out, cp);
        } else {
            cp -= 0x10000;
            appendU16(out, 0xd800 + (cp >> 10));
            appendU16(out, 0xdc00 + (cp & 0x3ff));
        }
        i += len;
    }
}

void appendMinimal(std::string& out, std::string_view s) {
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '"' && c != '\\' && c != '/' && c != '\0')
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (c == '\0')
            out += "\\u0000";
        else
            out += '\\', out += c;
    }
    out.append(s.data() + run, s.size() - run);
}

// Valid UTF-8 is copied as it is; each byte sequence that is not UTF-8 becomes U+FFFD, so the
// answer is valid JSON for every parser while the stored text stays untouched.
void appendLocal(std::string& out, std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    size_t run = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            unsigned cp = 0;
            if (size_t len = decodeUtf8(s, i, cp)) {
                i += len;
                continue;
            }
            out.append(s.data() + run, i - run);
            out += kReplacement;
            run = ++i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        run = ++i;
        if (!appendShortEscape(out, c))
            appendU16(out, c);
    }
    out.append(s.data() + run, s.size() - run);
}

// True when arrays and objects in text nest deeper than maxDepth. Reads the text once and
// keeps no state beyond a counter, whatever the text holds.
bool nestsDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string_view trimBlanks(std::string_view s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::optional<int64_t> truncateDouble(double d) {
    if (!std::isfinite(d))
        return std::nullopt;
    double t = std::trunc(d);
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(t);
}

std::optional<int64_t> parseNumberText(std::string_view text) {
    std::string s(trimBlanks(text));
    if (s.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() + s.size() && errno == 0)
        return static_cast<int64_t>(v);
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno != 0)
        return std::nullopt;
    return truncateDouble(d);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, TJsonStyle style, bool ansiForm) {
    out += '"';
    switch (style) {
        case TJsonStyle::Escaped:
            appendEscaped(out, text, ansiForm);
            break;
        case TJsonStyle::Minimal:
            appendMinimal(out, text);
            break;
        case TJsonStyle::Local:
            appendLocal(out, text);
            break;
    }
    out += '"';
}

TJsonWriter::TJsonWriter(TJsonStyle style, int indent)
    : out_(&own_), style_(style), indent_(style == TJsonStyle::Local ? indent : -1) {}

TJsonWriter::TJsonWriter(std::string& out, TJsonStyle style, int indent)
    : out_(&out), style_(style), indent_(style == TJsonStyle::Local ? indent : -1) {}

TJsonWriter::TJsonWriter(TTextSink sink, TJsonStyle style, int indent, size_t pieceBytes)
    : out_(&own_),
      sink_(std::move(sink)),
      pieceBytes_(pieceBytes),
      style_(style),
      indent_(style == TJsonStyle::Local ? indent : -1) {
    own_.reserve(pieceBytes_ + pieceBytes_ / 4);
}

void TJsonWriter::flush() {
    if (!sink_ || out_->empty())
        return;
    sink_(*out_);
    out_->clear();
}

void TJsonWriter::newline(size_t depth) {
    if (indent_ < 0)
        return;
    *out_ += '\n';
    out_->append(depth * static_cast<size_t>(indent_), ' ');
}

void TJsonWriter::beforeValue() {
    passOn();
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty())
        return;
    Level& level = levels_.back();
    if (!level.empty)
        *out_ += ',';
    level.empty = false;
    newline(levels_.size());
}

TJsonWriter& TJsonWriter::key(std::string_view name) {
    beforeValue();
    AppendJsonString(*out_, name, style_);
    *out_ += ':';
    if (indent_ >= 0)
        *out_ += ' ';
    afterKey_ = true;
    return *this;
}

TJsonWriter& TJsonWriter::beginObject() {
    beforeValue();
    *out_ += '{';
    levels_.push_back({true, true});
    return *this;
}

TJsonWriter& TJsonWriter::beginArray() {
    beforeValue();
    *out_ += '[';
    levels_.push_back({false, true});
    return *this;
}

void TJsonWriter::close(char bracket) {
    passOn();
    bool empty = levels_.empty() || levels_.back().empty;
    if (!levels_.empty())
        levels_.pop_back();
    if (!empty)
        newline(levels_.size());
    *out_ += bracket;
}

TJsonWriter& TJsonWriter::endObject() {
    close('}');
    return *this;
}

TJsonWriter& TJsonWriter::endArray() {
    close(']');
    return *this;
}

TJsonWriter& TJsonWriter::string(std::string_view text) {
    beforeValue();
    AppendJsonString(*out_, text, style_);
    return *this;
}

TJsonWriter& TJsonWriter::ansiString(std::string_view text) {
    beforeValue();
    AppendJsonString(*out_, text, style_, true);
    return *this;
}

TJsonWriter& TJsonWriter::integer(int64_t value) {
    beforeValue();
    *out_ += std::to_string(value);
    return *this;
}

TJsonWriter& TJsonWriter::boolean(bool value) {
    beforeValue();
    *out_ += value ? "true" : "false";
    return *this;
}

TJsonWriter& TJsonWriter::null() {
    beforeValue();
    *out_ += "null";
    return *this;
}

TJsonWriter& TJsonWriter::value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::object:
            beginObject();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            return endObject();
        case T::array:
            beginArray();
            for (const auto& element : v)
                value(element);
            return endArray();
        case T::string:
            return string(v.get_ref<const std::string&>());
        case T::boolean:
            return boolean(v.get<bool>());
        case T::number_integer:
            return integer(v.get<int64_t>());
        case T::number_unsigned:
            beforeValue();
            *out_ += std::to_string(v.get<uint64_t>());
            return *this;
        case T::number_float:
            beforeValue();
            *out_ += v.dump();  // a number alone never throws
            return *this;
        case T::binary:
            beginArray();
            for (auto byte : v.get_binary())
                integer(byte);
            return endArray();
        case T::null:
        case T::discarded:
            return null();
    }
    return null();
}

std::string WriteJson(const nlohmann::json& value, TJsonStyle style, int indent) {
    TJsonWriter writer(style, indent);
    writer.value(value);
    return std::move(writer.buffer());
}

bool JsonTryParse(std::string_view text, nlohmann::json& out) {
    if (nestsDeeperThan(text, MAX_JSON_DEPTH))
        return false;
    nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return false;
    out = std::move(parsed);
    return true;
}

nlohmann::json JsonParseLenient(std::string_view text) {
    nlohmann::json parsed;
    if (!JsonTryParse(text, parsed))
        return nullptr;
    return parsed;
}

const nlohmann::json* JsonMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool JsonHas(const nlohmann::json& object, std::string_view key) {
    return JsonMember(object, key) != nullptr;
}

std::optional<std::string> JsonAsString(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::string:
            return v.get<std::string>();
        case T::boolean:
            return std::string(v.get<bool>() ? "true" : "false");
        case T::number_integer:
            return std::to_string(v.get<int64_t>());
        case T::number_unsigned:
            return std::to_string(v.get<uint64_t>());
        case T::number_float:
            return v.dump();
        case T::object:
        case T::array:
            return WriteJson(v, TJsonStyle::Local);
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> JsonAsInt(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::number_integer:
            return v.get<int64_t>();
        case T::number_unsigned: {
            uint64_t u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return std::nullopt;
            return static_cast<int64_t>(u);
        }
        case T::number_float:
            return truncateDouble(v.get<double>());
        case T::boolean:
            return v.get<bool>() ? 1 : 0;
        case T::string:
            return parseNumberText(v.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::optional<int32_t> JsonAsInt32(const nlohmann::json& v) {
    auto i = JsonAsInt(v);
    if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*i);
}

std::optional<bool> JsonAsBool(const nlohmann::json& v) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_unsigned())
        return v.get<uint64_t>() != 0;
    if (v.is_string()) {
        std::string s(trimBlanks(v.get_ref<const std::string&>()));
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == "true")
            return true;
        if (s == "false")
            return false;
    }
    auto i = JsonAsInt(v);
    if (!i)
        return std::nullopt;
    return *i != 0;
}

std::string JsonReadString(const nlohmann::json& object, std::string_view key) {
    return JsonTryString(object, key).value_or(std::string());
}

int64_t JsonReadInt(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* m = JsonMember(object, key);
    return m ? JsonAsInt(*m).value_or(0) : 0;
}

bool JsonReadBool(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* m = JsonMember(object, key);
    return m ? JsonAsBool(*m).value_or(false) : false;
}

std::optional<std::string> JsonTryString(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* m = JsonMember(object, key);
    return m ? JsonAsString(*m) : std::nullopt;
}

std::optional<int32_t> JsonTryInt32(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* m = JsonMember(object, key);
    return m ? JsonAsInt32(*m) : std::nullopt;
}

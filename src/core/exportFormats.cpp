/*
 * Turns exported messages into CSV, HTML or plain text and hands the text to a sink in pieces.
 * MakeExportWriter picks the writer for a format; the caller then calls message once per message,
 * in the order they should appear, and finish once at the end. finish closes whatever the writer
 * still has open and flushes the rest. Each writer gathers its text in a TPieces buffer, which
 * passes it on about 64 KiB at a time. The free functions format times in the local zone, make a
 * body readable, and name the file and its content type.
 */
#include "exportFormats.h"

#include <cstdio>
#include <ctime>

#include "queryText.h"

namespace {

// The buffer is handed on once it reaches this size, after a whole message is added, so a piece
// can be larger by up to one message's text.
constexpr size_t kPieceBytes = 64 * 1024;

// localtime_r fills a caller-owned struct, so concurrent exports do not share the static result
// that localtime uses.
std::tm localParts(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm parts{};
    localtime_r(&tt, &parts);
    return parts;
}

std::string formatTime(int64_t t, const char* format) {
    const std::tm parts = localParts(t);
    char buf[64];
    // strftime returns 0 when the text does not fit in buf, and the result is then an empty
    // string.
    const size_t n = std::strftime(buf, sizeof buf, format, &parts);
    return std::string(buf, n);
}

// Text collected and handed on in pieces.
class TPieces {
  public:
    explicit TPieces(TTextSink sink) : sink_(std::move(sink)) {}
    std::string& text() { return text_; }
    // Called after each message, so a piece always ends on a message boundary.
    void maybeFlush() {
        if (text_.size() >= kPieceBytes)
            flush();
    }
    void flush() {
        // An empty buffer is never handed on, so the sink is never called with empty text, not
        // even by finish on an empty export.
        if (!text_.empty())
            sink_(text_);
        text_.clear();
    }

  private:
    TTextSink sink_;
    std::string text_;
};

// ---- CSV (RFC 4180): records end with CRLF; a field holding a comma, a quote or a line break
// is quoted, its quotes doubled. A spreadsheet takes a cell starting with "=", "+", "-", "@",
// a tab or a carriage return for a formula (which another person may have written to run
// commands or send data away): such a cell starts with an apostrophe, so it shows as text.

bool startsLikeAFormula(std::string_view value) {
    constexpr std::string_view kFormulaStarts = "=+-@\t\r";
    return !value.empty() && kFormulaStarts.find(value.front()) != std::string_view::npos;
}

// The apostrophe goes inside the opening quote, so it becomes part of the cell's value. For
// example, the value =a,"b" becomes "'=a,""b""": it is quoted because of the comma, gets the
// apostrophe because it starts with =, and has each quote doubled.
void csvField(std::string& out, std::string_view value) {
    const bool quoted = value.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quoted)
        out += '"';
    if (startsLikeAFormula(value))
        out += '\'';
    for (char c : value) {
        if (c == '"')
            out += '"';  // only a quoted field holds quotes
        out += c;
    }
    if (quoted)
        out += '"';
}

class TCsvWriter : public TExportWriter {
  public:
    explicit TCsvWriter(TTextSink sink) : out_(std::move(sink)) {
        // The header row waits in the buffer and goes out with the first flush, so an export with
        // no messages still yields the header once finish is called.
        out_.text() = "time,chat,author,authorName,text,url\r\n";
    }
    void message(const TExportMessage& m) override {
        std::string& o = out_.text();
        csvField(o, LocalIsoTime(m.time));
        o += ',';
        // A chat without a title is shown by its chat name. The HTML and text writers use the same
        // fallback.
        csvField(o, m.chatTitle.empty() ? m.chatName : m.chatTitle);
        o += ',';
        csvField(o, m.author);
        o += ',';
        csvField(o, m.authorName);
        o += ',';
        csvField(o, ReadableText(m.body));
        o += ',';
        csvField(o, m.url);
        o += "\r\n";
        out_.maybeFlush();
    }
    void finish() override { out_.flush(); }

  private:
    TPieces out_;
};

// ---- HTML

void htmlEscaped(std::string& out, std::string_view text) {
    // Escapes the five characters that matter in element text and quoted attribute values. The
    // single quote is escaped too.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

const char kHtmlStyle[] =
    "body{font:15px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;margin:2rem auto;"
    "max-width:48rem;padding:0 1rem;color:#1b1b1b;background:#fff}"
    "h1{font-size:1.4rem}h2{font-size:1.15rem;margin:2rem 0 .5rem;padding-bottom:.25rem;"
    "border-bottom:1px solid #ccc}"
    "article{margin:.6rem 0;break-inside:avoid}"
    ".meta{color:#555;font-size:.85rem}.author{font-weight:600;color:#1b1b1b}"
    ".handle{color:#777}.text{white-space:pre-wrap;overflow-wrap:anywhere;margin:.1rem 0 0}"
    "@media (prefers-color-scheme:dark){body{background:#161616;color:#e6e6e6}"
    ".meta,.handle{color:#aaa}.author{color:#f0f0f0}h2{border-color:#444}}"
    "@media print{body{margin:0;max-width:none;font-size:11pt;color:#000;background:#fff}"
    "h2{break-after:avoid}.meta,.handle{color:#333}.author{color:#000}}";

class THtmlWriter : public TExportWriter {
  public:
    THtmlWriter(TTextSink sink, const std::string& heading) : out_(std::move(sink)) {
        std::string& o = out_.text();
        // The Content-Security-Policy denies every source except inline styles, so an opened
        // export loads nothing and runs no script.
        o = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'\">\n<title>";
        htmlEscaped(o, heading);
        o += "</title>\n<style>";
        o += kHtmlStyle;
        o += "</style>\n</head>\n<body>\n<h1>";
        htmlEscaped(o, heading);
        o += "</h1>\n";
    }
    void message(const TExportMessage& m) override {
        std::string& o = out_.text();
        // Messages come in time order: a conversation's section lasts while its messages
        // follow one another.
        if (!open_ || m.chatName != chat_) {
            if (open_)
                o += "</section>\n";
            // Only the current chat's name is kept. For example, chats arriving as A, A, B, A give
            // three sections: A, B, and A again.
            chat_.assign(m.chatName);
            open_ = true;
            o += "<section>\n<h2>";
            htmlEscaped(o, m.chatTitle.empty() ? m.chatName : m.chatTitle);
            o += "</h2>\n";
        }
        o += "<article>\n<p class=\"meta\"><span class=\"author\">";
        htmlEscaped(o, m.authorName.empty() ? m.author : m.authorName);
        o += "</span> <span class=\"handle\">(";
        htmlEscaped(o, m.author);
        o += ")</span> <time datetime=\"";
        // The datetime attribute holds the ISO time with its offset. It is not escaped because
        // LocalIsoTime yields only digits, dashes, colons, a T and a sign.
        o += LocalIsoTime(m.time);
        o += "\">";
        o += LocalReadableTime(m.time);
        o += "</time></p>\n<p class=\"text\">";
        htmlEscaped(o, ReadableText(m.body));
        o += "</p>\n</article>\n";
        out_.maybeFlush();
    }
    void finish() override {
        // A section is closed only if a message opened one, so an empty export holds just the
        // heading.
        if (open_)
            out_.text() += "</section>\n";
        out_.text() += "</body>\n</html>\n";
        out_.flush();
    }

  private:
    TPieces out_;
    std::string chat_;
    bool open_ = false;
};

// ---- plain text: each conversation's title, then a line per message; the lines after a
// message's first are indented.

class TTextWriter : public TExportWriter {
  public:
    explicit TTextWriter(TTextSink sink) : out_(std::move(sink)) {}
    void message(const TExportMessage& m) override {
        std::string& o = out_.text();
        if (!open_ || m.chatName != chat_) {
            if (open_)
                o += "\n";
            chat_.assign(m.chatName);
            open_ = true;
            o.append(m.chatTitle.empty() ? m.chatName : m.chatTitle);
            o += "\n";
        }
        o += "[" + LocalReadableTime(m.time) + "] ";
        o.append(m.authorName.empty() ? m.author : m.authorName);
        o += ": ";
        // A space is written after each line break in the body, so continuation lines line up
        // under the message. For example, "a\nb" becomes "a\n    b".
        for (char c : ReadableText(m.body)) {
            o += c;
            if (c == '\n')
                o += "    ";
        }
        o += "\n";
        out_.maybeFlush();
    }
    void finish() override { out_.flush(); }

  private:
    TPieces out_;
    std::string chat_;
    bool open_ = false;
};

const char* extensionOf(TExportFormat format) {
    switch (format) {
        case TExportFormat::Csv: return "csv";
        case TExportFormat::Html: return "html";
        case TExportFormat::Txt: return "txt";
    }
    // Reached only for a value outside the enum, which then gets the text extension.
    return "txt";
}

}  // namespace

// t is in seconds, the unit of time_t.
std::string LocalIsoTime(int64_t t) {
    const std::tm parts = localParts(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
    // tm_gmtoff is the offset east of UTC in seconds. For example, -12600 gives a = 12600, which
    // is 3 hours and 30 minutes, so the suffix is "-03:30".
    const long offset = parts.tm_gmtoff;
    const long a = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    return std::string(buf) + zone;
}

std::string LocalReadableTime(int64_t t) {
    return formatTime(t, "%Y-%m-%d %H:%M:%S");
}

// Takes the visible text, then turns both CR LF and a lone CR into LF. For example, "a\r\nb\rc"
// becomes "a\nb\nc".
std::string ReadableText(std::string_view body) {
    const std::string visible = search::VisibleText(body);
    std::string out;
    out.reserve(visible.size());
    for (size_t i = 0; i < visible.size(); ++i) {
        if (visible[i] == '\r') {
            out += '\n';
            if (i + 1 < visible.size() && visible[i + 1] == '\n')
                ++i;
        } else {
            out += visible[i];
        }
    }
    return out;
}

// heading is used only by the HTML writer, as its title and first heading. A value outside the
// enum gets the text writer.
std::unique_ptr<TExportWriter> MakeExportWriter(TExportFormat format, TTextSink sink,
                                                const std::string& heading) {
    switch (format) {
        case TExportFormat::Csv:
            return std::make_unique<TCsvWriter>(std::move(sink));
        case TExportFormat::Html:
            return std::make_unique<THtmlWriter>(std::move(sink), heading);
        case TExportFormat::Txt:
            return std::make_unique<TTextWriter>(std::move(sink));
    }
    return std::make_unique<TTextWriter>(std::move(sink));
}

std::string ExportFileName(TExportFormat format, int64_t now) {
    // The name carries the local time of now, in the form plovik-export-YYYYmmdd-HHMMSS, followed
    // by the format's extension.
    return "plovik-export-" + formatTime(now, "%Y%m%d-%H%M%S") + "." + extensionOf(format);
}

std::string ExportContentType(TExportFormat format) {
    // Every type declares UTF-8, the encoding the writers pass the text through in.
    switch (format) {
        case TExportFormat::Csv: return "text/csv; charset=utf-8";
        case TExportFormat::Html: return "text/html; charset=utf-8";
        case TExportFormat::Txt: return "text/plain; charset=utf-8";
    }
    return "text/plain; charset=utf-8";
}

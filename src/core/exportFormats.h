// Messages written out for people to keep: CSV for a spreadsheet, one self-contained HTML file
// to read and print, or plain text. Writers take the messages one at a time and hand their
// text to a sink in pieces, so an export of any length is never held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agentServices.h"
#include "mavDelegates.h"

using TExportFormat = IBrowseService::TExportFormat;

struct TExportMessage {
    int64_t time = 0;  // Unix seconds
    std::string_view chatName, chatTitle, author, authorName;
    std::string_view body;  // as stored: markup and entities
    std::string_view url;
};

class TExportWriter {
  public:
    virtual ~TExportWriter() = default;
    virtual void message(const TExportMessage& m) = 0;
    // Closes the document and hands on what is left.
    virtual void finish() = 0;
};

// heading names what is exported (the HTML file's title).
std::unique_ptr<TExportWriter> MakeExportWriter(TExportFormat format, TTextSink sink,
                                                const std::string& heading);

// "plovik-export-YYYYMMDD-HHMMSS.<ext>" of the local time now.
std::string ExportFileName(TExportFormat format, int64_t now);
std::string ExportContentType(TExportFormat format);

// The local time of t as ISO 8601 with its offset ("2024-03-01T09:05:00+01:00") and as people
// read it ("2024-03-01 09:05:00").
std::string LocalIsoTime(int64_t t);
std::string LocalReadableTime(int64_t t);
// A message's text as a person reads it, line breaks as "\n".
std::string ReadableText(std::string_view body);

// Callbacks through which the controllers report to the main window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// One line for the activity log.
using TLogMsgDelegate = std::function<void(const std::string& msg)>;
// A balloon at the tray icon: title, text.
using TWarningDelegate = std::function<void(const std::string& title, const std::string& text)>;
// Progress of a long action: action word ("delete"), percentage.
using TProgressDelegate = std::function<void(const std::string& kind, double percent)>;
// The tray hint; the empty text clears it.
using TStatusMessageDelegate = std::function<void(const std::string& msg)>;
// One of the cloud warning-queue operations: code (unused), text.
using TQueueWarnDelegate = std::function<void(int code, const std::string& msg)>;
// Where a long text goes as it is produced, one piece after the other. A sink that cannot take
// more throws, and the producer stops.
using TTextSink = std::function<void(std::string_view piece)>;

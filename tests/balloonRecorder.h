// Balloons the core asks the tray to show, recorded.
#pragma once

#include <QObject>
#include <ostream>
#include <string>
#include <vector>

#include "agentCore.h"

struct Balloon {
    std::string title;
    std::string text;
    bool operator==(const Balloon&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Balloon& b) {
    return os << "{" << b.title << ": " << b.text << "}";
}

// Appends every balloon the core asks for to into.
inline void RecordBalloons(TAgentCore& core, std::vector<Balloon>& into) {
    QObject::connect(&core, &TAgentCore::balloonRequested,
                     [&into](const QString& title, const QString& text, int) {
                         into.push_back({title.toStdString(), text.toStdString()});
                     });
}

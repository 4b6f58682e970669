// Balloons the agent shows, recorded instead of reaching a notification service.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <ostream>
#include <string>
#include <vector>

#include "agentWindow.h"
#include "mavDesktopNotifier.h"

struct Balloon {
    std::string title;
    std::string text;
    bool operator==(const Balloon&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Balloon& b) {
    return os << "{" << b.title << ": " << b.text << "}";
}

// Points the form's notifier at a bus that does not exist (so balloons are only logged) and
// appends every balloon it shows to into.
inline void RecordBalloons(TAgentWindow& form, std::vector<Balloon>& into) {
    form.Notifier()->UseBus(QDBusConnection(QStringLiteral("no-such-bus")));
    QObject::connect(form.Notifier(), &TDesktopNotifier::shown,
                     [&into](const QString& title, const QString& text) {
                         into.push_back({title.toStdString(), text.toStdString()});
                     });
}

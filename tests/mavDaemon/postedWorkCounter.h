// Counts the work other threads hand to an object's thread: the events of the program's own
// types that reach the objects it watches.
#pragma once

#include <QEvent>
#include <QObject>

class PostedWorkCounter : public QObject {
  public:
    void watch(QObject* object) { object->installEventFilter(this); }
    // Main thread only, like the events.
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() >= QEvent::User)
            ++count;
        return false;
    }
};

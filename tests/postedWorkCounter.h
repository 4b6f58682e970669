// Counts the work other threads hand to an object's thread: the pieces of work posted to the
// objects it watches, as they reach them.
#pragma once

#include <QEvent>
#include <QObject>

#include "mavPostWork.h"

class PostedWorkCounter : public QObject {
  public:
    void watch(QObject* object) { object->installEventFilter(this); }
    // Main thread only, like the events.
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (mav::IsPostedWork(event))
            ++count;
        return false;
    }
};

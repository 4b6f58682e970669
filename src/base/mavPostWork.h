#pragma once

// Handing a piece of work to the thread of a QObject through its event queue.
//
// The work travels in an event of our own, built completely before it is posted and read only
// by the receiver's event handler, so nothing of it is shared while it waits in Qt's queue. Qt's
// libraries are not built with ThreadSanitizer and the lock inside that queue is invisible to
// it; under ThreadSanitizer the hand-over is announced explicitly (a release before the post, an
// acquire before the work runs), so code run from the event loop is checked like any other.

#include <QObject>

#include <functional>

class QEvent;

namespace mav {

// Any thread. The receiver's class hands its custom events to RunPostedWork. The work runs on
// the receiver's thread, in the order posted, and is dropped if the receiver goes first.
void PostWork(QObject* receiver, std::function<void()> work);

// For a receiver's customEvent: runs the work if the event carries one and tells whether it did.
// The work is expected to report its own errors; anything it throws is swallowed here, so that
// nothing reaches the event loop.
bool RunPostedWork(QEvent* event);

// For an event filter on a receiver: whether the event carries work handed over by PostWork.
// Announces the hand-over as RunPostedWork does, so a filter may read the event before it runs.
bool IsPostedWork(QEvent* event);

// A receiver for work meant for the main thread when there is no object of ours to receive it.
// Lives on the application's thread until the process ends.
class TPostBox final : public QObject {
  public:
    using QObject::QObject;
    static TPostBox* Main();

  protected:
    void customEvent(QEvent* event) override;
};

}  // namespace mav

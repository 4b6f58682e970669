/*
 * Delivers closures to a QObject's thread by wrapping them in a private event type. PostWork
 * allocates the event and hands ownership to Qt's queue. The receiver's customEvent calls
 * RunPostedWork, which recognises the type and runs the closure. Under ThreadSanitizer each
 * hand-over is marked with a release when posting and an acquire when the event is read or
 * destroyed.
 */
#include "mavPostWork.h"

#include <QCoreApplication>
#include <QEvent>

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define MAV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MAV_TSAN 1
#endif
#endif

#ifdef MAV_TSAN
#include <sanitizer/tsan_interface.h>
#define MAV_HANDOVER_RELEASE(p) __tsan_release(p)
#define MAV_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
#define MAV_HANDOVER_RELEASE(p) ((void)(p))
#define MAV_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

namespace mav {
namespace {

QEvent::Type WorkEventType() {
    // Registered on first use; the function-local static makes the registration happen once even
    // when threads race to it.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class TWorkEvent final : public QEvent {
  public:
    explicit TWorkEvent(std::function<void()> work)
        : QEvent(WorkEventType()), work_(std::move(work)) {}
    // An event dropped with its receiver is deleted on the receiver's thread too.
    ~TWorkEvent() override { MAV_HANDOVER_ACQUIRE(this); }

    void run() {
        MAV_HANDOVER_ACQUIRE(this);
        if (!work_)
            return;
        try {
            work_();
        } catch (...) {
        }
    }

  private:
    std::function<void()> work_;
};

}  // namespace

void PostWork(QObject* receiver, std::function<void()> work) {
    auto* event = new TWorkEvent(std::move(work));
    MAV_HANDOVER_RELEASE(event);
    QCoreApplication::postEvent(receiver, event);
}

bool RunPostedWork(QEvent* event) {
    // Before anything of the event is read; an acquire on an event not posted here is harmless.
    MAV_HANDOVER_ACQUIRE(event);
    if (event->type() != WorkEventType())
        return false;
    // The cast holds because TWorkEvent is the only class built with this event type.
    static_cast<TWorkEvent*>(event)->run();
    return true;
}

bool IsPostedWork(QEvent* event) {
    MAV_HANDOVER_ACQUIRE(event);
    return event->type() == WorkEventType();
}

TPostBox* TPostBox::Main() {
    static std::mutex m;
    static TPostBox* box = nullptr;
    std::lock_guard lock(m);
    if (!box) {
        // Never deleted. When an application object exists, the box is moved to its thread so that
        // posted work runs there.
        box = new TPostBox;
        if (auto* app = QCoreApplication::instance())
            box->moveToThread(app->thread());
    }
    return box;
}

void TPostBox::customEvent(QEvent* event) {
    RunPostedWork(event);
}

}  // namespace mav

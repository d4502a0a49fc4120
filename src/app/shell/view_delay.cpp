/*
 * Keeps one replaceable delay function for the whole process, built on first use as a QTimer
 * single shot.
 */
#include "shell/view_delay.h"

#include <QTimer>

namespace tessaly {

namespace {

DelayFunction timerDelay() {
    return [](int ms, QObject* context, std::function<void()> then) {
        QTimer::singleShot(ms, context, std::move(then));
    };
}

DelayFunction& slot() {
    static DelayFunction delay = timerDelay();
    return delay;
}

} // namespace

const DelayFunction& ViewDelay::current() {
    return slot();
}

void ViewDelay::set(DelayFunction delay) {
    // Calling an empty std::function throws, so an empty one selects the timer.
    slot() = delay ? std::move(delay) : timerDelay();
}

void ViewDelay::reset() {
    slot() = timerDelay();
}

} // namespace tessaly

#pragma once

#include <functional>
#include <QObject>

namespace tessaly {

// The fixed waits of the screens (750, 500, 1500 ms) go through this, so tests can run them
// at once or step them by hand. `then` runs on the UI thread after `ms`, unless `context`
// was destroyed first.
using DelayFunction = std::function<void(int ms, QObject* context, std::function<void()> then)>;

class ViewDelay {
public:
    // The delay screens use; a QTimer single shot unless replaced.
    static const DelayFunction& current();
    static void set(DelayFunction delay);
    static void reset();
    static void wait(int ms, QObject* context, std::function<void()> then) {
        current()(ms, context, std::move(then));
    }
};

} // namespace tessaly

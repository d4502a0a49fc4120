#include "secret_wipe.h"

#include <algorithm>
#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QStringEncoder>
#include <QThread>
#include <QTimer>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

// The whole allocation: free space before the text (left by removals at the front) and after
// it (left by a shrink) may hold earlier content. Only for a buffer no other copy shares.
template <typename String>
void overwrite(String& text) {
    auto& d = text.data_ptr();
    using Char = std::remove_pointer_t<decltype(d.data())>;
    Char* const begin = d.data() - d.freeSpaceAtBegin();
    const qsizetype count = d.freeSpaceAtBegin() + d.size + d.freeSpaceAtEnd();
    protocol::wipeBytes(begin, static_cast<std::size_t>(count) * sizeof(Char));
}

// A buffer that can be written: heap data (not a literal's) that nobody else holds.
template <typename String>
bool ownedAlone(String& text) {
    const auto& d = text.data_ptr();
    return d.isMutable() && !d.needsDetach();
}

// Buffers waiting for their other holders to let go. Shared by all threads: a reference count
// is atomic, and a buffer whose last reference is ours cannot gain another, so once the check
// says "alone" the write races with nobody.
class LateWipe {
public:
    static LateWipe& instance() {
        // Never destroyed: texts may be wiped while statics are torn down.
        static LateWipe* late = new LateWipe();
        return *late;
    }

    // By value: a copy holds the buffer whatever the caller then does with its own.
    template <typename String>
    void take(String text) {
        if (text.isEmpty() || !text.data_ptr().isMutable()) {
            return; // nothing to overwrite, or a literal that cannot be written
        }
        {
            QMutexLocker lock(&m_mutex);
            Held<String>& held = heldOf<String>();
            if (!held.buffers.insert(text.data_ptr().d_ptr()).second) {
                return; // already waiting
            }
            held.copies.push_back(std::move(text));
            m_backoff = firstInterval;
        }
        armTimer();
    }

    qsizetype sweep() {
        QMutexLocker lock(&m_mutex);
        sweep(m_texts);
        sweep(m_bytes);
        return static_cast<qsizetype>(m_texts.copies.size() + m_bytes.copies.size());
    }

private:
    static constexpr int firstInterval = 100;
    static constexpr int longestInterval = 5000;

    // One reference to each waiting buffer, and the buffers' addresses, so that a buffer handed
    // over again is found without a search.
    template <typename String>
    struct Held {
        std::vector<String> copies;
        std::unordered_set<const void*> buffers;
    };

    template <typename String>
    Held<String>& heldOf() {
        if constexpr (std::is_same_v<String, QString>) {
            return m_texts;
        } else {
            return m_bytes;
        }
    }

    template <typename String>
    static void sweep(Held<String>& held) {
        std::vector<String>& copies = held.copies;
        for (std::size_t i = 0; i < copies.size();) {
            if (ownedAlone(copies[i])) {
                held.buffers.erase(copies[i].data_ptr().d_ptr());
                overwrite(copies[i]);
                copies[i] = std::move(copies.back());
                copies.pop_back();
            } else {
                ++i;
            }
        }
    }

    // The timer lives on the application's thread; from any other thread it is started there.
    void armTimer() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            return; // no event loop: swept whenever the late wipe is called
        }
        if (QThread::currentThread() != app->thread()) {
            QMetaObject::invokeMethod(app, [this] { armTimer(); }, Qt::QueuedConnection);
            return;
        }
        if (!m_timer) {
            m_timer = new QTimer(app);
            m_timer->setSingleShot(true);
            QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] { onTimer(); });
        }
        int interval = 0;
        {
            QMutexLocker lock(&m_mutex);
            interval = m_backoff;
        }
        if (!m_timer->isActive() || m_timer->remainingTime() > interval) {
            m_timer->start(interval);
        }
    }

    void onTimer() {
        if (sweep() == 0) {
            return;
        }
        int interval = 0;
        {
            QMutexLocker lock(&m_mutex);
            m_backoff = std::min(m_backoff * 2, longestInterval);
            interval = m_backoff;
        }
        m_timer->start(interval);
    }

    QMutex m_mutex;
    Held<QString> m_texts;
    Held<QByteArray> m_bytes;
    int m_backoff = firstInterval;
    QPointer<QTimer> m_timer;
};

template <typename String>
void wipeBuffer(String& text) {
    if (ownedAlone(text)) {
        overwrite(text);
    } else {
        // Shared: overwritten once the other copies are gone. A literal cannot be written.
        LateWipe::instance().take(text);
    }
    text = String();
}

} // namespace

void wipe(QString& text) {
    wipeBuffer(text);
}

void wipe(QByteArray& bytes) {
    wipeBuffer(bytes);
}

qsizetype wipeReleasedSecrets() {
    return LateWipe::instance().sweep();
}

void wipeWhenReleased(const QString& text) {
    LateWipe::instance().take(text);
}

void wipe(std::optional<QString>& text) {
    if (text) {
        wipe(*text);
    }
    text.reset();
}

bool replaceSecret(QString& held, const QString& value) {
    if (held == value) {
        return false;
    }
    QString replaced = std::exchange(held, value);
    wipe(replaced);
    return true;
}

std::string utf8Of(QStringView text) {
    QStringEncoder encoder(QStringEncoder::Utf8);
    // Past the capacity a string keeps inside itself.
    constexpr qsizetype onTheHeap = 2 * sizeof(std::string);
    std::string utf8(static_cast<std::size_t>(std::max(encoder.requiredSpace(text.size()), onTheHeap)), '\0');
    char* const end = encoder.appendToBuffer(utf8.data(), text);
    utf8.resize(static_cast<std::size_t>(end - utf8.data()));
    return utf8;
}

QByteArray bearerValue(const QString& token) {
    QByteArray utf8 = token.toUtf8();
    QByteArray value;
    value.reserve(7 + utf8.size());
    value.append("Bearer ").append(utf8);
    wipe(utf8);
    return value;
}

} // namespace tessaly

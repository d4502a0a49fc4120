/*
 * A QFile that fails its writes after a set number of bytes and reports to a shared probe how many
 * files are open. Opening raises the probe's counts and closing lowers the current one. Writing
 * first runs a one-time hook.
 */
#include "fail_file.h"

#include <algorithm>

namespace tessaly::test {

FailFile::FailFile(const QString& path, qint64 failAfterBytes, std::shared_ptr<FileProbe> probe,
                   std::function<void()> beforeFirstWrite)
    : QFile(path), m_failAfter(failAfterBytes), m_probe(std::move(probe)),
      m_beforeFirstWrite(std::move(beforeFirstWrite)) {}

FailFile::~FailFile() {
    // The base destructor would not reach this class's close(), leaving openNow too high.
    close();
}

bool FailFile::open(OpenMode mode) {
    if (!QFile::open(mode)) {
        return false;
    }
    if (m_probe) {
        m_counted = true;
        ++m_probe->opens;
        const int now = ++m_probe->openNow;
        int most = m_probe->mostOpenAtOnce.load();
        // A failed exchange reloads most, so a higher peak from another thread is kept.
        while (now > most && !m_probe->mostOpenAtOnce.compare_exchange_weak(most, now)) {
        }
    }
    return true;
}

void FailFile::close() {
    QFile::close();
    if (m_counted) {
        m_counted = false;
        --m_probe->openNow;
    }
}

qint64 FailFile::writeData(const char* data, qint64 len) {
    if (m_beforeFirstWrite) {
        // Cleared before the call, so a write made inside the hook cannot run it again.
        auto hook = std::move(m_beforeFirstWrite);
        m_beforeFirstWrite = nullptr;
        hook();
    }
    if (m_failAfter < 0 || m_written + len <= m_failAfter) {
        const qint64 n = QFile::writeData(data, len);
        if (n > 0) {
            m_written += n;
        }
        return n;
    }
    const qint64 allowed = std::max<qint64>(0, m_failAfter - m_written);
    if (allowed > 0) {
        const qint64 n = QFile::writeData(data, allowed);
        if (n > 0) {
            m_written += n;
        }
    }
    setErrorString(QStringLiteral("simulated write failure after %1 bytes").arg(m_failAfter));
    return -1;
}

} // namespace tessaly::test

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <QFile>

namespace tessaly::test {

// Shared by the files a test hands out, to see how they were used across threads.
struct FileProbe {
    std::atomic<int> opens{0};
    std::atomic<int> openNow{0};
    std::atomic<int> mostOpenAtOnce{0};
};

// A real file that fails once `failAfterBytes` bytes have been written to it: the bytes up to
// the limit reach the file, the write that crosses it reports an error. A negative limit never
// fails. `beforeFirstWrite` runs once, on the writing thread, before the first byte is written.
class FailFile : public QFile {
public:
    explicit FailFile(const QString& path, qint64 failAfterBytes = -1, std::shared_ptr<FileProbe> probe = {},
                      std::function<void()> beforeFirstWrite = {});
    ~FailFile() override;

    using QFile::open;
    bool open(OpenMode mode) override;
    void close() override;

    qint64 bytesAccepted() const { return m_written; }

protected:
    qint64 writeData(const char* data, qint64 len) override;

private:
    qint64 m_failAfter;
    qint64 m_written = 0;
    bool m_counted = false;
    std::shared_ptr<FileProbe> m_probe;
    std::function<void()> m_beforeFirstWrite;
};

} // namespace tessaly::test

#pragma once

#include <chrono>
#include <QObject>
#include <QString>
#include <QTimer>

class QClipboard;

namespace tessaly {

// What the app copies is a secret more often than not: it goes on the clipboard marked as
// such where the system has a convention for it, and is taken off again after a while and
// when the app ends — but only while the clipboard still holds what we put there, so that
// whatever the person copied since is left alone.
class SecretClipboard : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultClearAfter{30'000};

    explicit SecretClipboard(QClipboard* clipboard, std::chrono::milliseconds clearAfter = defaultClearAfter,
                             QObject* parent = nullptr);
    ~SecretClipboard() override;

    void copy(const QString& text);
    // Empties the clipboard if it still holds our last copy.
    void clearIfOurs();

private:
    QClipboard* m_clipboard;
    QTimer m_clearTimer;
    QString m_copied;
    bool m_holding = false;
};

} // namespace tessaly

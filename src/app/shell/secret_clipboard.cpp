/*
 * Puts a secret text on the system clipboard and takes it off again when the timer fires or the
 * object is destroyed. Both ways end in the same check, which compares the clipboard with the
 * remembered copy.
 */
#include "shell/secret_clipboard.h"

#include <platform/clipboard_hints.h>
#include <QClipboard>
#include <QMimeData>

namespace tessaly {

SecretClipboard::SecretClipboard(QClipboard* clipboard, std::chrono::milliseconds clearAfter, QObject* parent)
    : QObject(parent), m_clipboard(clipboard) {
    m_clearTimer.setSingleShot(true);
    m_clearTimer.setInterval(clearAfter);
    connect(&m_clearTimer, &QTimer::timeout, this, &SecretClipboard::clearIfOurs);
}

SecretClipboard::~SecretClipboard() {
    clearIfOurs();
}

void SecretClipboard::copy(const QString& text) {
    if (!m_clipboard) {
        return;
    }
    auto* data = new QMimeData;
    data->setText(text);
    for (const platform::ClipboardHint& hint : platform::secretClipboardHints()) {
        data->setData(QString::fromStdString(hint.mimeType),
                      QByteArray(hint.data.data(), static_cast<qsizetype>(hint.data.size())));
    }
    // The clipboard takes ownership of the data object, so it is not deleted here.
    m_clipboard->setMimeData(data, QClipboard::Clipboard);
    m_copied = text;
    m_holding = true;
    // Starting a running timer restarts it: with the default 30 s, copies at 0 s and 20 s are
    // cleared at 50 s.
    m_clearTimer.start();
}

void SecretClipboard::clearIfOurs() {
    m_clearTimer.stop();
    if (!m_holding || !m_clipboard) {
        return;
    }
    m_holding = false;
    if (m_clipboard->text(QClipboard::Clipboard) == m_copied) {
        m_clipboard->clear(QClipboard::Clipboard);
    }
    m_copied.clear();
}

} // namespace tessaly

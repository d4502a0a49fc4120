/*
 * Gates answers to requests by one flag that starts true and falls once, when the view reports its
 * dialog closed, so a controller serves a single opening. Busy and message signal only on a
 * change.
 */
#include "dialogs/dialog_controller.h"

#include "shell/localization.h"

#include <QPointer>

namespace tessaly {

DialogController::DialogController(QObject* parent) : QObject(parent) {}

void DialogController::dialogClosed() {
    if (!m_open) {
        return;
    }
    m_open = false;
    closed();
}

void DialogController::setBusy(bool busy) {
    if (busy != m_busy) {
        m_busy = busy;
        Q_EMIT busyChanged();
    }
}

void DialogController::setMessage(const QString& message) {
    if (message != m_message) {
        m_message = message;
        Q_EMIT messageChanged();
    }
}

void DialogController::whenAnswered(const QFuture<APIResponse>& future,
                                    std::function<void(const APIResponse&)> handler) {
    API::onResponse(future, this, [this, handler = std::move(handler)](const APIResponse& response) {
        // Checked as the answer arrives, not when the request is sent; a dropped handler also
        // leaves busy as it was.
        if (m_open) {
            handler(response);
        }
    });
}

QString DialogController::unreadableAnswerText() {
    return Localization::instance()->text(QStringLiteral("text_error_unreadable_answer"));
}

} // namespace tessaly

#pragma once

#include <api.h>
#include <functional>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaly {

// What the vault dialogs' controllers share: the dialog's busy state and error line, the
// request to close, and answers that reach the controller only while its dialog is open.
class DialogController : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    // A request of this dialog is under way; the buttons that send one ignore presses meanwhile.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The dialog's error line; empty when none is shown.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    explicit DialogController(QObject* parent = nullptr);

    bool busy() const { return m_busy; }
    QString message() const { return m_message; }
    bool isOpen() const { return m_open; }

    // The view calls this as its dialog closes, however it closes: a request still on its way
    // then changes nothing when its answer arrives.
    Q_INVOKABLE void dialogClosed();

Q_SIGNALS:
    void busyChanged();
    void messageChanged();
    void closeRequested();

protected:
    void setBusy(bool busy);
    void setMessage(const QString& message);
    // Runs `handler` with the answer, unless the dialog was closed or the controller is gone.
    void whenAnswered(const QFuture<APIResponse>& future, std::function<void(const APIResponse&)> handler);
    // The error line for a success answer that lacks a field or has one of the wrong kind.
    static QString unreadableAnswerText();
    // Stops whatever the dialog runs while it is open.
    virtual void closed() {}

private:
    bool m_busy = false;
    bool m_open = true;
    QString m_message;
};

} // namespace tessaly

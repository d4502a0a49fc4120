#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tessaly {

// The account menu of the top bar on the signed-in screens: settings and sign-out.
class DefaultAppBarController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // From the logout choice until the login screen is shown.
    Q_PROPERTY(bool loggingOut READ loggingOut NOTIFY loggingOutChanged)
public:
    explicit DefaultAppBarController(QObject* parent = nullptr);

    bool loggingOut() const { return m_loggingOut; }

    // Opens the settings in place of the current screen.
    Q_INVOKABLE void openSettings();
    // Ends the session: tells the service (and waits for its answer, whatever it is), forgets
    // the stored token, stops the session timer and restarts at the login screen.
    Q_INVOKABLE void logout();

Q_SIGNALS:
    void loggingOutChanged();

private:
    // The local part of the sign-out; runs even when the bar went away meanwhile.
    static void finishLogout();

    bool m_loggingOut = false;
};

} // namespace tessaly

#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaly {

struct APIResponse;

// The login screen's state and operations: resuming a kept session at open, signing in, and
// loading both vault lists before the vault list replaces the screen.
class ViewAuthLogin : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY showPasswordChanged)
    Q_PROPERTY(bool keepLoggedIn READ keepLoggedIn WRITE setKeepLoggedIn NOTIFY keepLoggedInChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString emailError READ emailError NOTIFY emailErrorChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordErrorChanged)
public:
    static constexpr int validatedPauseMs = 750;
    static constexpr int refusedPauseMs = 500;
    static constexpr int vaultsLoadedPauseMs = 1500;
    static constexpr int vaultsFailedPauseMs = 500;

    explicit ViewAuthLogin(QObject* parent = nullptr);
    ~ViewAuthLogin() override;

    QString email() const { return m_email; }
    void setEmail(const QString& email);
    QString password() const { return m_password; }
    void setPassword(const QString& password);
    bool showPassword() const { return m_showPassword; }
    void setShowPassword(bool show);
    bool keepLoggedIn() const { return m_keepLoggedIn; }
    void setKeepLoggedIn(bool keep);
    bool busy() const { return m_busy; }
    QString statusText() const { return m_statusText; }
    QString emailError() const { return m_emailError; }
    QString passwordError() const { return m_passwordError; }

    // Resumes the stored session when it was kept and is younger than the session length;
    // otherwise leaves the empty form. Returns whether a resume was started.
    Q_INVOKABLE bool resumeAtOpen();

    Q_INVOKABLE void _login();
    Q_INVOKABLE void _validateToken(const QString& token);
    Q_INVOKABLE void _fetchVaults();

Q_SIGNALS:
    void emailChanged();
    void passwordChanged();
    void showPasswordChanged();
    void keepLoggedInChanged();
    void busyChanged();
    void statusTextChanged();
    void emailErrorChanged();
    void passwordErrorChanged();

private:
    void setBusy(bool busy);
    void setStatusText(const QString& text);
    void setEmailError(const QString& text);
    void setPasswordError(const QString& text);
    void loginAnswered(const APIResponse& response);
    void fetchAnswered(const APIResponse& response);
    void finishFetch(int pauseMs);
    // The typed password is wiped once the sign-in it was for has succeeded.
    void forgetPassword();

    QString m_email;
    QString m_password;
    bool m_showPassword = false;
    bool m_keepLoggedIn = false;
    bool m_busy = false;
    QString m_statusText;
    QString m_emailError;
    QString m_passwordError;
};

} // namespace tessaly

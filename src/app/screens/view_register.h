/*
 * Declares what the registration form binds to in QML: three typed texts, two visibility switches
 * and three read-only error texts. QML writes the fields through the properties and then calls
 * _register(), which takes no arguments and uses the members as they stand at that moment. The
 * outcome comes back through the error texts and attemptFinished(), or as a change of route when
 * the account was created.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaly {

// A forward declaration is enough here, since the header takes the response only by reference; the
// API header is included where the answer is read.
struct APIResponse;

// The registration screen's state and operation: creates the account, signs the new user in
// and opens the vault list with both lists empty. The form stays usable while the call runs.
class ViewAuthRegister : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(
        QString passwordRepeat READ passwordRepeat WRITE setPasswordRepeat NOTIFY passwordRepeatChanged)
    Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY showPasswordChanged)
    Q_PROPERTY(bool showRepeat READ showRepeat WRITE setShowRepeat NOTIFY showRepeatChanged)
    Q_PROPERTY(QString emailError READ emailError NOTIFY emailErrorChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordErrorChanged)
    Q_PROPERTY(QString repeatError READ repeatError NOTIFY repeatErrorChanged)
public:
    explicit ViewAuthRegister(QObject* parent = nullptr);
    // Defined out of line because it wipes both password members.
    ~ViewAuthRegister() override;

    QString email() const { return m_email; }
    void setEmail(const QString& email);
    QString password() const { return m_password; }
    void setPassword(const QString& password);
    QString passwordRepeat() const { return m_passwordRepeat; }
    void setPasswordRepeat(const QString& passwordRepeat);
    bool showPassword() const { return m_showPassword; }
    void setShowPassword(bool show);
    bool showRepeat() const { return m_showRepeat; }
    void setShowRepeat(bool show);
    QString emailError() const { return m_emailError; }
    QString passwordError() const { return m_passwordError; }
    QString repeatError() const { return m_repeatError; }

    // Returns before the service has answered, so a caller must wait for the signals and not read
    // the error texts straight after the call.
    Q_INVOKABLE void _register();

Q_SIGNALS:
    void emailChanged();
    void passwordChanged();
    void passwordRepeatChanged();
    void showPasswordChanged();
    void showRepeatChanged();
    void emailErrorChanged();
    void passwordErrorChanged();
    void repeatErrorChanged();
    // An attempt ended without signing anyone in: refused, unreachable, or no token.
    void attemptFinished();

private:
    // Replaces all three texts together; an empty one clears its field, so a message from an
    // earlier attempt cannot linger beside a new one.
    void setErrors(const QString& email, const QString& password, const QString& repeat);
    void registerAnswered(const APIResponse& response);

    QString m_email;
    QString m_password;
    QString m_passwordRepeat;
    // Both fields start hidden and are revealed independently of each other.
    bool m_showPassword = false;
    bool m_showRepeat = false;
    QString m_emailError;
    QString m_passwordError;
    QString m_repeatError;
};

} // namespace tessaly

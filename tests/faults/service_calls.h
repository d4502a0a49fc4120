#pragma once

#include <core/api.h>
#include <core/json.h>
#include <map>
#include <QFile>
#include <QFuture>
#include <QString>
#include <QStringList>

// What the service campaigns' driver commands share: their options, the account they use, and
// REST calls made through the core's client and waited for.
namespace tessaly::faults {

// Options as "--name value" pairs.
std::map<QString, QString> parseOptions(const QStringList& arguments);

QString readText(const QString& path);
bool writeText(const QString& path, const QString& text);

// Points the core's REST client (and live channels opened from now on) at the service on
// 127.0.0.1:`port`, with the transport key in `keyFile`.
void useService(quint16 port, const QString& keyFile);

// Waits up to a minute for the call's answer; code 0 when none came.
APIResponse await(const QFuture<APIResponse>& future);
bool succeeded(const APIResponse& answer);
// A string member of `object`, or empty.
QString text(const Json& object, const char* key);

// The campaigns' account. Test-only password; the log check searches every output for it.
extern const QString accountEmail;
extern const QString accountPassword;

// Takes the session token that service-setup kept in the work folder; false when there is none.
bool signedIn(const QString& work);

// The changes' journal in the work folder, kept across runs: each change is announced ("try ...")
// before it is sent and confirmed ("ok ...") once a 2xx answer came back, each line on disk at
// once, so that the check can tell which changes the service owed.
class Journal {
public:
    explicit Journal(const QString& work);
    bool isOpen() const { return m_file.isOpen(); }
    // The number after the journal's lines so far, so that names stay unique across runs.
    qint64 nextNumber() const { return m_next; }
    void note(const QString& line);

private:
    qint64 m_next = 1;
    QFile m_file;
};

} // namespace tessaly::faults

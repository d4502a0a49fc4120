#pragma once

#include "http_peer.h"

#include <core/json.h>
#include <initializer_list>
#include <memory>
#include <openssl/evp.h>
#include <QByteArray>
#include <QMap>
#include <QString>
#include <string>

namespace tessaly::testing {

// Ed25519 keys for signed hash lists.
using SigningKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
SigningKey newSigningKey();
// The raw public key in Base64, as config.json's updatePublicKey holds it.
QString publicKeyText(EVP_PKEY* key);
// "hashes.json.sig": the Base64 signature over `data` and a newline.
QByteArray signatureText(EVP_PKEY* key, const QByteArray& data);

// A version's files by "/" path.
using UpdateFiles = QMap<QString, QByteArray>;

// One item of an archive description, with one release note.
Json updateItem(const std::string& version, qint64 number, const std::string& url, bool mandatory = false,
                const std::string& platform = {});

// An update host on loopback: the archive description at /apps/tessaly/app-archive.json and one
// version's hash list, signature and files below /v2; anything else is 404.
class UpdateHost {
public:
    UpdateHost();

    bool started() const { return m_started; }
    QString url(const QString& path) const { return m_peer.baseUrl() + path; }
    QString archiveUrl() const { return url(QStringLiteral("/apps/tessaly/app-archive.json")); }
    // The version folder's address, for an item's url.
    std::string folder() const { return url(QStringLiteral("/v2")).toStdString(); }

    void publish(std::initializer_list<Json> items, const QByteArray& description = "releases");
    // Hash list (signed when `signer` is given) and files of the version.
    void version(const UpdateFiles& files, EVP_PKEY* signer = nullptr);
    void set(const QByteArray& target, PeerAnswer answer) { m_answers.insert(target, std::move(answer)); }
    void remove(const QByteArray& target) { m_answers.remove(target); }
    qsizetype requestCount() const { return m_peer.requests().size(); }

private:
    HttpPeer m_peer;
    bool m_started = false;
    QMap<QByteArray, PeerAnswer> m_answers;
};

} // namespace tessaly::testing

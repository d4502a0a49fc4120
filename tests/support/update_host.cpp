/*
 * Serves an update release from memory over loopback HTTP and makes the keys, signatures and JSON
 * items that go into it. Tests fill a map of answers keyed by request target, and the peer's
 * handler looks up each request there as it arrives, so answers can change between requests
 * without a restart.
 */
#include "update_host.h"

#include <core/update_check.h>

namespace tessaly::testing {

// The null library context and property query select OpenSSL's defaults.
SigningKey newSigningKey() {
    return SigningKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
}

// An Ed25519 public key is 32 raw bytes, which become 44 Base64 characters.
QString publicKeyText(EVP_PKEY* key) {
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &size);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64());
}

QByteArray signatureText(EVP_PKEY* key, const QByteArray& data) {
    unsigned char signature[64];
    size_t size = sizeof signature;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest must be null and the data has to be signed in
    // one EVP_DigestSign call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<size_t>(data.size()));
    return QByteArray(reinterpret_cast<const char*>(signature), 64).toBase64() + '\n';
}

Json updateItem(const std::string& version, qint64 number, const std::string& url, bool mandatory,
                const std::string& platform) {
    return {{"version", version},
            {"shortVersion", number},
            {"changes", {{{"type", nullptr}, {"message", "Faster"}}}},
            {"date", "2026-12-01"},
            {"mandatory", mandatory},
            {"url", url},
            {"platform", platform.empty() ? updatePlatform().toStdString() : platform}};
}

UpdateHost::UpdateHost() {
    m_started = m_peer.start();
    // Captures this and reads m_answers at request time, so publish(), version(), set() and
    // remove() take effect from the next request.
    m_peer.setHandler([this](const RecordedRequest& request) {
        return m_answers.value(request.target, PeerAnswer::raw(404, "text/plain", "not found"));
    });
}

void UpdateHost::publish(std::initializer_list<Json> items, const QByteArray& description) {
    // Element by element: a braced list of one object would be that object.
    Json list = Json::array();
    for (const Json& entry : items) {
        list.push_back(entry);
    }
    const Json archive{{"appName", "Tessaly"}, {"description", description.toStdString()}, {"items", list}};
    m_answers.insert("/apps/tessaly/app-archive.json",
                     PeerAnswer::raw(200, "application/json", QByteArray::fromStdString(archive.dump())));
}

void UpdateHost::version(const UpdateFiles& files, EVP_PKEY* signer) {
    Json entries = Json::array();
    for (auto it = files.begin(); it != files.end(); ++it) {
        QString path = it.key();
        // The list names files with backslashes while they are served under slashes: "lib/a.so" is
        // listed as "lib\a.so" and answered at /v2/lib/a.so.
        path.replace(u'/', u'\\');
        entries.push_back({{"path", path.toStdString()},
                           {"calculatedHash", fileDigest(it.value()).toStdString()},
                           {"length", it.value().size()}});
        m_answers.insert("/v2/" + it.key().toUtf8(), PeerAnswer::raw(200, "application/octet-stream", it.value()));
    }
    // Serialized once, so the bytes that are signed are the bytes that are served.
    const QByteArray list = QByteArray::fromStdString(entries.dump());
    m_answers.insert("/v2/hashes.json", PeerAnswer::raw(200, "application/json", list));
    // Without a signer the signature's target is left as it was: 404 unless an earlier call set
    // it.
    if (signer) {
        m_answers.insert("/v2/hashes.json.sig", PeerAnswer::raw(200, "text/plain", signatureText(signer, list)));
    }
}

} // namespace tessaly::testing

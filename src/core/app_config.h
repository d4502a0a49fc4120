#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessaly {

// The installation's settings, read once at start from config.json (see searchPaths()).
// None of them has a built-in value.
struct AppConfig {
    QString serviceBaseUrl;   // "https://host[:port]" without trailing slash
    QString transportKey;     // 44 Base64 characters of a 32-byte key
    QString updateArchiveUrl; // "https://.../apps/tessaly/app-archive.json"
    QString makerUrl;         // opened by the "Made by" line
    QString caCertificates;   // optional PEM file trusted in addition to the system's roots
    // Optional Ed25519 public key (32 bytes, Base64): when set, an update is offered only if
    // its hash list carries a signature by this key.
    QString updatePublicKey;

    // Parses config.json text. Problems are described in `errors` (never with a key's value);
    // settings that are missing or bad stay empty.
    static AppConfig fromJson(const QByteArray& text, QStringList* errors);
    static AppConfig load(const QString& path, QStringList* errors);

    // Where config.json is looked for, in this order: beside the executable (a build folder, a
    // Windows installation), then on Linux the system-wide file that an administrator keeps
    // for an installed package, /etc/tessaly/config.json.
    static QStringList searchPaths(const QString& appDir);
    // Loads the first of `paths` that exists, and names it in `used`; when none exists, the
    // problem names them all.
    static AppConfig loadFirst(const QStringList& paths, QStringList* errors, QString* used = nullptr);

    // The configuration in use by this run; tests set their own.
    static const AppConfig& current();
    static void setCurrent(AppConfig config);
};

} // namespace tessaly

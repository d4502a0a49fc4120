/*
 * Reads config.json into an AppConfig, checks the settings and holds the configuration that the
 * rest of the program uses. loadFirst picks the first existing path, load reads that file, and
 * fromJson parses and checks it. Problems are appended as messages to an optional list instead of
 * being thrown, and the caller still gets a configuration, with unusable addresses and transport
 * keys left empty. Nothing here makes a loaded configuration the current one; that takes a call to
 * setCurrent.
 */
#include "app_config.h"

#include "json.h"

#include <protocol/envelope.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

namespace tessaly {

namespace {

// Holds a default-constructed AppConfig until setCurrent is called.
AppConfig& currentConfig() {
    static AppConfig config;
    return config;
}

bool hasScheme(const QString& url, QLatin1String scheme) {
    return url.startsWith(scheme, Qt::CaseInsensitive) && url.size() > scheme.size();
}

// Plain HTTP would carry the bearer token in clear; it is only accepted for a service on
// this machine (a local reference service without TLS).
bool isLoopbackUrl(const QString& url) {
    const QString host = QUrl(url).host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

// A bad setting does not end the reading, so one run reports the problems of all settings. Text
// that is not a JSON object ends it at once with a default configuration.
AppConfig AppConfig::fromJson(const QByteArray& text, QStringList* errors) {
    AppConfig config;
    auto report = [errors](const QString& message) {
        if (errors) {
            errors->append(message);
        }
    };

    Json root;
    try {
        root = Json::parse(text.constData(), text.constData() + text.size());
    } catch (const Json::exception&) {
        report(QStringLiteral("config.json is not valid JSON"));
        return config;
    }
    if (!root.is_object()) {
        report(QStringLiteral("config.json must hold a JSON object"));
        return config;
    }

    // Null counts as missing, which is reported for required settings alone. A wrong type is
    // reported for optional ones too.
    auto readText = [&](const char* name, bool required) -> QString {
        const auto it = root.find(name);
        if (it == root.end() || it->is_null()) {
            if (required) {
                report(QStringLiteral("config.json: setting \"%1\" is missing").arg(QLatin1String(name)));
            }
            return {};
        }
        if (!it->is_string()) {
            report(QStringLiteral("config.json: setting \"%1\" must be a text").arg(QLatin1String(name)));
            return {};
        }
        return toQString(it->get<std::string>());
    };

    config.serviceBaseUrl = readText("serviceBaseUrl", true);
    while (config.serviceBaseUrl.endsWith(QLatin1Char('/'))) {
        config.serviceBaseUrl.chop(1);
    }
    if (!config.serviceBaseUrl.isEmpty() && !hasScheme(config.serviceBaseUrl, QLatin1String("https://")) &&
        !(hasScheme(config.serviceBaseUrl, QLatin1String("http://")) &&
          isLoopbackUrl(config.serviceBaseUrl))) {
        report(QStringLiteral("config.json: \"serviceBaseUrl\" must start with https:// "
                              "(http:// only for a service on this machine)"));
        // Cleared as well as reported, so that a caller who ignores the messages cannot send
        // anything to the refused address.
        config.serviceBaseUrl.clear();
    }

    config.transportKey = readText("transportKey", true);
    if (!config.transportKey.isEmpty()) {
        try {
            // Decoded just to validate it; the result is dropped and the setting stays in its
            // Base64 form.
            protocol::decodeTransportKey(config.transportKey.toStdString());
        } catch (const protocol::EnvelopeError&) {
            report(QStringLiteral(
                "config.json: \"transportKey\" must be 44 Base64 characters of a 32-byte key"));
            config.transportKey.clear();
        }
    }

    config.updateArchiveUrl = readText("updateArchiveUrl", true);
    if (!config.updateArchiveUrl.isEmpty() &&
        !hasScheme(config.updateArchiveUrl, QLatin1String("https://")) &&
        !(hasScheme(config.updateArchiveUrl, QLatin1String("http://")) &&
          isLoopbackUrl(config.updateArchiveUrl))) {
        report(QStringLiteral("config.json: \"updateArchiveUrl\" must be an https:// address"));
        config.updateArchiveUrl.clear();
    }
    config.makerUrl = readText("makerUrl", true);
    config.caCertificates = readText("caCertificates", false);
    // A bad key stays set: it verifies no signature, so no update is offered rather than
    // updates being taken unsigned.
    config.updatePublicKey = readText("updatePublicKey", false);
    if (!config.updatePublicKey.isEmpty()) {
        // By default Qt skips invalid characters while decoding, so a damaged key could still seem
        // valid; this option makes it fail instead.
        const auto key = QByteArray::fromBase64Encoding(config.updatePublicKey.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        if (!key || key.decoded.size() != 32) {
            report(QStringLiteral("config.json: \"updatePublicKey\" must be 32 bytes in Base64; "
                                  "no update is offered until it is"));
        }
    }
    return config;
}

AppConfig AppConfig::load(const QString& path, QStringList* errors) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (errors) {
            errors->append(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        }
        return {};
    }
    AppConfig config = fromJson(file.readAll(), errors);
    // A relative certificate path means "next to config.json", not the working directory.
    if (!config.caCertificates.isEmpty() && QDir::isRelativePath(config.caCertificates)) {
        // With /etc/tessaly/config.json, "ca.pem" becomes /etc/tessaly/ca.pem. fromJson knows no
        // file location and leaves the path as written.
        config.caCertificates = QFileInfo(path).absoluteDir().filePath(config.caCertificates);
    }
    return config;
}

// The order is the priority: a config.json in the application's directory hides the system-wide
// one.
QStringList AppConfig::searchPaths(const QString& appDir) {
    QStringList paths{QDir(appDir).filePath(QStringLiteral("config.json"))};
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    paths.append(QStringLiteral("/etc/tessaly/config.json"));
#endif
    return paths;
}

AppConfig AppConfig::loadFirst(const QStringList& paths, QStringList* errors, QString* used) {
    for (const QString& path : paths) {
        // Present but unreadable is reported as such, not passed over for the next place.
        if (QFileInfo::exists(path)) {
            // Set before loading, so the caller learns which file was chosen even when reading it
            // fails. It stays untouched when no file exists.
            if (used) {
                *used = path;
            }
            return load(path, errors);
        }
    }
    if (errors) {
        errors->append(
            QStringLiteral("no config.json found; looked for %1").arg(paths.join(QStringLiteral(", "))));
    }
    return {};
}

const AppConfig& AppConfig::current() {
    return currentConfig();
}

void AppConfig::setCurrent(AppConfig config) {
    // Assigns into the same object, so references obtained earlier from current() stay valid and
    // show the new values.
    currentConfig() = std::move(config);
}

} // namespace tessaly

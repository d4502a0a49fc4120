#include "app_config.h"

#include "json.h"

#include <protocol/envelope.h>

#include <QFile>

namespace tessaly {

namespace {

AppConfig& currentConfig() {
    static AppConfig config;
    return config;
}

bool hasScheme(const QString& url, QLatin1String scheme) {
    return url.startsWith(scheme, Qt::CaseInsensitive) && url.size() > scheme.size();
}

} // namespace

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
        !hasScheme(config.serviceBaseUrl, QLatin1String("http://"))) {
        report(QStringLiteral("config.json: \"serviceBaseUrl\" must start with https://"));
        config.serviceBaseUrl.clear();
    }

    config.transportKey = readText("transportKey", true);
    if (!config.transportKey.isEmpty()) {
        try {
            protocol::decodeTransportKey(config.transportKey.toStdString());
        } catch (const protocol::EnvelopeError&) {
            report(QStringLiteral("config.json: \"transportKey\" must be 44 Base64 characters of a 32-byte key"));
            config.transportKey.clear();
        }
    }

    config.updateArchiveUrl = readText("updateArchiveUrl", true);
    if (!config.updateArchiveUrl.isEmpty() && !hasScheme(config.updateArchiveUrl, QLatin1String("https://")) &&
        !hasScheme(config.updateArchiveUrl, QLatin1String("http://"))) {
        report(QStringLiteral("config.json: \"updateArchiveUrl\" must be an https:// address"));
        config.updateArchiveUrl.clear();
    }
    config.makerUrl = readText("makerUrl", true);
    config.caCertificates = readText("caCertificates", false);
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
    return fromJson(file.readAll(), errors);
}

const AppConfig& AppConfig::current() { return currentConfig(); }

void AppConfig::setCurrent(AppConfig config) { currentConfig() = std::move(config); }

} // namespace tessaly

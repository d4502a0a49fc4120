#include "run_evidence.h"

#include <atomic>
#include <core/api.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace tessaly::test::evidence {

namespace {

QString folder() {
    return qEnvironmentVariable("TESSALY_TEST_EVIDENCE_DIR");
}

void append(const QString& subfolder, const QString& name, const QByteArray& bytes) {
    const QDir dir(folder());
    if (!dir.mkpath(subfolder)) {
        return;
    }
    QFile file(dir.filePath(subfolder + QLatin1Char('/') + name));
    if (file.open(QIODevice::Append)) {
        file.write(bytes);
    }
}

// Every string under a key that names a password or a token, and the value of a share
// password ("code": {"value": ...}); bcrypt hashes of vault passwords are not passwords.
void collect(const Json& json, const std::string& key) {
    if (json.is_object()) {
        for (const auto& [name, value] : json.items()) {
            if (name == "code" && value.is_object() && value.contains("value") && value["value"].is_string()) {
                recordSecret(QStringLiteral("share password"), toQString(value["value"].get<std::string>()));
            }
            collect(value, name);
        }
    } else if (json.is_array()) {
        for (const Json& item : json) {
            collect(item, key);
        }
    } else if (json.is_string()) {
        const std::string& text = json.get_ref<const std::string&>();
        if (key == "token") {
            recordSecret(QStringLiteral("token"), toQString(text));
        } else if (key.find("password") != std::string::npos && !text.starts_with("$2") && text != "%remove%") {
            recordSecret(QStringLiteral("password"), toQString(text));
        }
    }
}

} // namespace

bool enabled() {
    return !folder().isEmpty();
}

void recordSecret(const QString& kind, const QString& value) {
    if (!enabled() || value.isEmpty()) {
        return;
    }
    append(QStringLiteral("secrets"), QStringLiteral("%1.txt").arg(QCoreApplication::applicationPid()),
           (kind + QLatin1Char('\t') + value + QLatin1Char('\n')).toUtf8());
}

void recordWireSecrets() {
    static std::atomic<bool> installed{false};
    if (!enabled() || installed.exchange(true)) {
        return;
    }
    API::setWireObserver([](const Json& payload) { collect(payload, std::string()); });
}

void keepServiceOutput(const QByteArray& output) {
    static std::atomic<int> count{0};
    if (!enabled() || output.isEmpty()) {
        return;
    }
    append(QStringLiteral("logs"),
           QStringLiteral("service-%1-%2.log").arg(QCoreApplication::applicationPid()).arg(++count), output);
}

} // namespace tessaly::test::evidence

#include "run_evidence.h"

#include <atomic>
#include <core/api.h>
#include <cstring>
#include <fcntl.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <string_view>
#include <unistd.h>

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

// Writes one "kind<TAB>value" line without leaving a copy of the value in this process: one
// buffer sized up front (no reallocation leaves a freed partial copy), written unbuffered and
// wiped. Tests that search their own memory for secrets run with this recorder too.
void appendSecretLine(std::string_view kind, std::string_view value) {
    const QDir dir(folder());
    if (!dir.mkpath(QStringLiteral("secrets"))) {
        return;
    }
    const QByteArray path = QFile::encodeName(
        dir.filePath(QStringLiteral("secrets/%1.txt").arg(QCoreApplication::applicationPid())));
    std::string line;
    line.reserve(kind.size() + value.size() + 2);
    line.append(kind).append(1, '\t').append(value).append(1, '\n');
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
    ::explicit_bzero(line.data(), line.size());
}

// Every string under a key that names a password or a token, and the value of a share
// password ("code": {"value": ...}); bcrypt hashes of vault passwords are not passwords.
void collect(const Json& json, const std::string& key) {
    if (json.is_object()) {
        for (const auto& [name, value] : json.items()) {
            if (name == "code" && value.is_object() && value.contains("value") && value["value"].is_string()) {
                appendSecretLine("share password", value["value"].get_ref<const std::string&>());
            }
            collect(value, name);
        }
    } else if (json.is_array()) {
        for (const Json& item : json) {
            collect(item, key);
        }
    } else if (json.is_string()) {
        const std::string& text = json.get_ref<const std::string&>();
        if (text.empty()) {
            return;
        }
        if (key == "token") {
            appendSecretLine("token", text);
        } else if (key.find("password") != std::string::npos && !text.starts_with("$2") && text != "%remove%") {
            appendSecretLine("password", text);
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
    QByteArray text = value.toUtf8();
    appendSecretLine(kind.toStdString(), std::string_view(text.constData(), static_cast<size_t>(text.size())));
    ::explicit_bzero(text.data(), static_cast<size_t>(text.size()));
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

/*
 * Gives the drivers a blocking way to call the service. useService has to come first, since it
 * sets the address, key and device hash in the core's global state; signedIn then loads the
 * session token, and await turns a call's future into a plain answer. Small text files in the work
 * folder carry the token, vault id and journal from one run to the next.
 */
#include "service_calls.h"

#include <core/app_config.h>
#include <core/storage.h>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>

using namespace std::chrono_literals;

namespace tessaly::faults {

namespace {

const QString deviceHash = QStringLiteral("fa0175c0ffee0000000000000000000000000000000000000000000000000001");

} // namespace

// The header's extern declaration gives these constants external linkage; a namespace-scope const
// would otherwise be local to its source file.
const QString accountEmail = QStringLiteral("faults@campaign.example");
const QString accountPassword = QStringLiteral("Campaign-Account-Password-5521");

std::map<QString, QString> parseOptions(const QStringList& arguments) {
    std::map<QString, QString> options;
    // A last name without a value is dropped, and a repeated name keeps its last value.
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        options[arguments[i]] = arguments[i + 1];
    }
    return options;
}

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

bool writeText(const QString& path, const QString& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) == text.toUtf8().size();
}

void useService(quint16 port, const QString& keyFile) {
    AppConfig config;
    config.serviceBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    config.transportKey = readText(keyFile);
    AppConfig::setCurrent(config);
    Storage::deviceHash = deviceHash;
}

APIResponse await(const QFuture<APIResponse>& future) {
    QEventLoop loop;
    QDeadlineTimer deadline(60s);
    // The answer arrives through the event loop, so other handlers, timers and channels also run
    // during this wait.
    while (!future.isFinished() && !deadline.hasExpired()) {
        loop.processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return future.isFinished() ? future.result() : APIResponse{0, Json::object()};
}

bool succeeded(const APIResponse& answer) {
    return answer.code >= 200 && answer.code < 300;
}

QString text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

// The count runs before the file is opened for appending, because m_next is declared first.
// Trimming removes the last newline: four lines hold three newlines, giving 4, and a missing
// journal gives 1.
Journal::Journal(const QString& work)
    : m_next(readText(work + QStringLiteral("/journal")).count(QLatin1Char('\n')) + 1),
      m_file(work + QStringLiteral("/journal")) {
    m_file.open(QIODevice::Append);
}

void Journal::note(const QString& line) {
    m_file.write(line.toUtf8() + '\n');
    m_file.flush();
}

bool signedIn(const QString& work) {
    Storage::sessionToken = readText(work + QStringLiteral("/token"));
    return !Storage::sessionToken->isEmpty();
}

} // namespace tessaly::faults

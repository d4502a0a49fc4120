#pragma once

// For targets that call the Qt-based core: diagnostics are dropped (they are the code's own
// business and would only slow the run), and a QCoreApplication exists for code that needs an
// event loop.

#include "fuzz_support.h"

#include <app_config.h>
#include <QCoreApplication>
#include <QString>

namespace tessaly::fuzz {

inline void quietQt() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The configuration the core reads its transport key from.
inline void useTransportKey() {
    AppConfig config;
    config.serviceBaseUrl = QStringLiteral("https://service.invalid");
    config.transportKey = QString::fromStdString(protocol::base64Encode(transportKey()));
    AppConfig::setCurrent(config);
}

// What the targets that open envelopes with the core need: quiet diagnostics and the key.
inline void startCore() {
    quietQt();
    useTransportKey();
}

inline QByteArray bytesOf(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace tessaly::fuzz

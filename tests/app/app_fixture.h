#pragma once

#include "mock_clock.h"

#include <memory>
#include <optional>
#include <platform/secret_protection.h>
#include <QFuture>
#include <QTemporaryDir>
#include <QTest>
#include <shell/app_services.h>
#include <string>

namespace tessaly::test {

// Reversible, always-available protection: the tests are about the screens, not the keyring.
class PlainTestProtector : public platform::SecretProtector {
public:
    std::optional<std::string> protect(std::string_view plain) override {
        return std::string(platform::protectedPrefix) + "test:" + std::string(plain);
    }
    std::optional<std::string> unprotect(std::string_view value) override {
        const std::string prefix = std::string(platform::protectedPrefix) + "test:";
        if (!value.starts_with(prefix)) {
            return std::nullopt;
        }
        return std::string(value.substr(prefix.size()));
    }
};

// The app's services over a fresh documents folder, a mock clock and a fixed device id,
// brought up in start-up order. Destroying it resets every program-wide holder.
class AppFixture {
public:
    explicit AppFixture(qint64 nowMs = 1'700'000'000'000, QString documentsDir = {}) : clock(nowMs) {
        AppServices::Options options;
        options.documentsDir = documentsDir.isEmpty() ? dir.path() : documentsDir;
        // The self-updater's installation: an empty folder of its own, never the build's.
        options.appDir = dir.filePath(QStringLiteral("app"));
        options.secrets = std::make_shared<PlainTestProtector>();
        options.machineIdentifier = [] { return platform::MachineIdentifier{"TEST-MACHINE-UUID", {}}; };
        options.clock = clock.function();
        services = std::make_unique<AppServices>(std::move(options));
    }

    // Steps 3 to 6 of start-up; false (with a test failure) when one of them fails.
    bool start() {
        services->openStore();
        QString error;
        if (!services->loadTranslations(&error)) {
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
            return false;
        }
        services->initApi();
        QFuture<void> init = services->initStorage();
        if (!QTest::qWaitFor([&] { return init.isFinished(); }, 10'000)) {
            QTest::qFail("Storage::init did not finish", __FILE__, __LINE__);
            return false;
        }
        AppServices::loadFonts();
        return true;
    }

    QTemporaryDir dir;
    MockClock clock;
    std::unique_ptr<AppServices> services;
};

} // namespace tessaly::test

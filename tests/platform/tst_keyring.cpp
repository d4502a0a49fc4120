// Secret protection against real Secret Service setups. run_keyring_test.sh starts this program
// inside a private session bus and names the setup in TESSALY_TEST_KEYRING:
//   unlocked    a keyring daemon with an unlocked login keyring: the key must live in the keyring
//   locked      a keyring daemon that can only ask for a password nobody types: fall back to the key file
//   no-service  a session bus on which nothing provides the Secret Service: fall back
//   no-bus      no session bus at all: fall back without trying to start one
#include "platform/linux/keyring_key_store.h"
#include "platform/secret_protection.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace tessaly::platform;
using namespace Qt::StringLiterals;

namespace {

constexpr std::string_view token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJl";
const std::string keyringHeader = std::string(protectedPrefix) + "keyring:";
const std::string keyFileHeader = std::string(protectedPrefix) + "keyfile:";

// The item as any Secret Service client sees it, looked up without the code under test.
const SecretSchema* itemSchema() {
    static const SecretSchema* schema = secret_schema_new("org.tessaly.ProtectionKey", SECRET_SCHEMA_NONE,
                                                          "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

std::optional<std::string> keyInKeyring() {
    GError* error = nullptr;
    gchar* text =
        secret_password_lookup_sync(itemSchema(), nullptr, &error, "purpose", "session-token", nullptr);
    if (error != nullptr) {
        qWarning("lookup failed: %s", error->message);
        g_error_free(error);
        return std::nullopt;
    }
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string value(text);
    secret_password_free(text);
    return value;
}

bool removeKeyFromKeyring() {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(itemSchema(), nullptr, &error, "purpose", "session-token", nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return removed != FALSE;
}

GDBusMessage* dropMethodCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

} // namespace

class TestKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        m_mode = QString::fromLocal8Bit(qgetenv("TESSALY_TEST_KEYRING"));
        QVERIFY2(!m_mode.isEmpty(), "run through tests/platform/run_keyring_test.sh");
        qInfo("keyring setup: %s", qPrintable(m_mode));
    }

    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_keyFolder = m_dir->filePath(u"tessaly"_s);
    }

    // The keyring library is loaded on first use; a missing or foreign library is a clear reason
    // (and the protector falls back to the key file, as fallsBackToKeyFile shows for other causes).
    void libraryIsLoadedOnFirstUse_data() {
        QTest::addColumn<QByteArray>("fileName");
        QTest::addColumn<QString>("problem");
        QTest::newRow("libsecret") << QByteArray(KeyringKeyStore::libraryFileName) << QString();
        QTest::newRow("missing")
            << QByteArray("libtessaly-no-such-library.so.0")
            << u"the keyring library could not be loaded: libtessaly-no-such-library.so.0"_s;
        QTest::newRow("not libsecret")
            << QByteArray("libz.so.1") << u"the keyring library lacks secret_schema_new"_s;
    }

    void libraryIsLoadedOnFirstUse() {
        QFETCH(QByteArray, fileName);
        QFETCH(QString, problem);
        const QString found = QString::fromStdString(KeyringKeyStore::libraryProblem(fileName.constData()));
        if (problem.isEmpty()) {
            QCOMPARE(found, QString());
        } else {
            QVERIFY2(found.startsWith(problem), qPrintable(found));
        }
    }

    void keyLivesInTheKeyring() {
        if (m_mode != u"unlocked"_s) {
            QSKIP("needs an unlocked keyring");
        }
        auto protector = makeProtector();
        const auto value = protector->protect(token);
        QVERIFY(value);
        QVERIFY2(value->starts_with(keyringHeader), value->c_str());
        QVERIFY(!QFileInfo::exists(keyFile()));

        const auto stored = keyInKeyring();
        QVERIFY(stored);
        QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(*stored)).size(), 32);

        QCOMPARE(protector->unprotect(*value), std::optional<std::string>(token));
        QCOMPARE(makeProtector()->unprotect(*value), std::optional<std::string>(token));
        // Later protections reuse the key instead of replacing it.
        const auto second = makeProtector()->protect(token);
        QVERIFY(second && second->starts_with(keyringHeader));
        QCOMPARE(keyInKeyring(), stored);
        QCOMPARE(protector->unprotect(*value), std::optional<std::string>(token));
    }

    void keyRemovedFromTheKeyring() {
        if (m_mode != u"unlocked"_s) {
            QSKIP("needs an unlocked keyring");
        }
        auto protector = makeProtector();
        const auto old = protector->protect(token);
        QVERIFY(old && old->starts_with(keyringHeader));
        const auto oldKey = keyInKeyring();
        QVERIFY(oldKey);
        QVERIFY(removeKeyFromKeyring());

        QCOMPARE(protector->unprotect(*old), std::nullopt);
        const auto fresh = protector->protect(token);
        QVERIFY(fresh && fresh->starts_with(keyringHeader));
        QVERIFY(keyInKeyring() != oldKey);
        QCOMPARE(protector->unprotect(*fresh), std::optional<std::string>(token));
        QCOMPARE(protector->unprotect(*old), std::nullopt);
    }

    // The marker, not the current setup, says where the key is.
    void keyFileValueOpensWithKeyringOn() {
        SecretProtectorOptions fileOnly;
        fileOnly.keyFileFolder = m_keyFolder.toStdString();
        fileOnly.useKeyring = false;
        const auto value = createSecretProtector(fileOnly)->protect(token);
        QVERIFY(value && value->starts_with(keyFileHeader));
        QCOMPARE(makeProtector()->unprotect(*value), std::optional<std::string>(token));
    }

    void fallsBackToKeyFile() {
        if (m_mode == u"unlocked"_s) {
            QSKIP("the keyring answers here");
        }
        auto protector = makeProtector();
        const auto value = protector->protect(token);
        QVERIFY(value);
        QVERIFY2(value->starts_with(keyFileHeader), value->c_str());
        QCOMPARE(modeOf(keyFile()), mode_t(0600));
        QCOMPARE(modeOf(m_keyFolder), mode_t(0700));
        QCOMPARE(protector->unprotect(*value), std::optional<std::string>(token));

        // A value sealed under a keyring key cannot open while no keyring answers.
        const std::string payload = value->substr(keyFileHeader.size());
        QCOMPARE(protector->unprotect(keyringHeader + payload), std::nullopt);
    }

    // A Secret Service that takes every request and never answers must not block the caller.
    void silentServiceFallsBack() {
        if (m_mode != u"no-service"_s) {
            QSKIP("needs a bus where the Secret Service name is free");
        }
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        QVERIFY2(address != nullptr, error != nullptr ? error->message : "no address");
        GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        QVERIFY2(silent != nullptr, error != nullptr ? error->message : "no connection");
        g_dbus_connection_add_filter(silent, dropMethodCalls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        QVERIFY2(reply != nullptr, error != nullptr ? error->message : "no reply");
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        QCOMPARE(outcome, 1u); // primary owner

        SecretProtectorOptions options;
        options.keyFileFolder = m_keyFolder.toStdString();
        options.keyringTimeout = std::chrono::seconds(1);
        auto protector = createSecretProtector(options);
        const auto value = protector->protect(token);
        QVERIFY(value);
        QVERIFY2(value->starts_with(keyFileHeader), value->c_str());
        QCOMPARE(protector->unprotect(*value), std::optional<std::string>(token));
        QCOMPARE(protector->unprotect(keyringHeader + value->substr(keyFileHeader.size())), std::nullopt);

        g_dbus_connection_close_sync(silent, nullptr, nullptr);
        g_object_unref(silent);
    }

private:
    std::unique_ptr<SecretProtector> makeProtector() const {
        SecretProtectorOptions options;
        options.keyFileFolder = m_keyFolder.toStdString();
        // Generous: a keyring daemon that has just started can be slow on a busy machine.
        options.keyringTimeout = std::chrono::seconds(20);
        return createSecretProtector(options);
    }

    QString keyFile() const { return m_keyFolder + u"/protection.key"_s; }

    QString m_mode;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_keyFolder;
};

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"

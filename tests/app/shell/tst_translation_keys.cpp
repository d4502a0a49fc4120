#include <desktop_updater_controller.h>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The keys the app's QML and C++ look up: Tr.t("key") in QML, Localization's text("key")
// in C++.
QSet<QString> keysInSources() {
    static const QRegularExpression qmlLookup(uR"re(Tr\.t\(\s*"([A-Za-z0-9_]+)"\s*\))re"_s);
    static const QRegularExpression cppLookup(
        uR"re(text\(\s*(?:QStringLiteral\()?u?"([a-z0-9]+_[A-Za-z0-9_]+)"(?:_s)?)re"_s);
    QSet<QString> keys;
    QDirIterator files(QStringLiteral(TESSALY_APP_SOURCE_DIR), {u"*.qml"_s, u"*.cpp"_s, u"*.h"_s},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString source = QString::fromUtf8(file.readAll());
        const QRegularExpression& lookup = file.fileName().endsWith(u".qml"_s) ? qmlLookup : cppLookup;
        for (const QRegularExpressionMatch& match : lookup.globalMatch(source)) {
            keys.insert(match.captured(1));
        }
    }
    return keys;
}

QJsonObject table(const QString& language) {
    QFile file(u":/assets/languages/"_s + language + u".json"_s);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

} // namespace

// Every text a screen looks up has a text of its own in both languages: a key missing from a
// table would show as the key itself, or in English on a German screen.
class TestTranslationKeys : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        m_english = table(u"en"_s);
        m_german = table(u"de"_s);
        QVERIFY(!m_english.isEmpty());
        QVERIFY(!m_german.isEmpty());
    }

    void keyHasBothTexts_data() {
        QTest::addColumn<QString>("key");
        const QSet<QString> keys = keysInSources();
        // The screens look up dozens of keys; finding none means the search is broken.
        QVERIFY(keys.size() > 20);
        QList<QString> sorted(keys.cbegin(), keys.cend());
        std::sort(sorted.begin(), sorted.end());
        for (const QString& key : sorted) {
            QTest::newRow(qPrintable(key)) << key;
        }
        // The self-updater's texts, which the core looks up by its own list.
        for (const QString& key : tessaly::UpdaterTexts::keys()) {
            QTest::newRow(qPrintable(key)) << key;
        }
    }

    void keyHasBothTexts() {
        QFETCH(QString, key);
        QVERIFY2(!m_english.value(key).toString().isEmpty(), "no English text");
        QVERIFY2(!m_german.value(key).toString().isEmpty(), "no German text");
    }

    // Both tables hold the same keys, so neither language falls back silently.
    void tablesHoldTheSameKeys() {
        QStringList english = m_english.keys();
        QStringList german = m_german.keys();
        QCOMPARE(german, english);
    }

private:
    QJsonObject m_english;
    QJsonObject m_german;
};

QTEST_GUILESS_MAIN(TestTranslationKeys)
#include "tst_translation_keys.moc"

/*
 * Checks that copied text is marked as secret and is taken off the clipboard again when the wait
 * runs out, on request, or when its owner is destroyed, but only while the latest copy is still
 * there. The tests share the application's one clipboard, and text set on it directly plays the
 * part of a copy made elsewhere.
 */
#include <chrono>
#include <memory>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <shell/secret_clipboard.h>

using namespace tessaly;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class TestSecretClipboard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so text left by one cannot
    // decide the next.
    void init() { QGuiApplication::clipboard()->clear(); }

    void copiedTextIsMarkedSecret() {
        SecretClipboard clip(QGuiApplication::clipboard(), 10s);
        clip.copy(u"hunter2"_s);
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data);
        QCOMPARE(data->text(), u"hunter2"_s);
        // KDE's clipboard history leaves out entries that carry this format with the value
        // "secret".
        QCOMPARE(data->data(u"x-kde-passwordManagerHint"_s), QByteArray("secret"));
    }

    void clearing_data() {
        QTest::addColumn<QString>("copiedMeanwhile"); // empty: nothing else was copied
        QTest::addColumn<QString>("expected");
        QTest::newRow("still ours: cleared") << QString() << QString();
        QTest::newRow("the person copied something else: left alone")
            << u"meeting at 10"_s << u"meeting at 10"_s;
    }
    void clearing() {
        QFETCH(QString, copiedMeanwhile);
        QFETCH(QString, expected);
        SecretClipboard clip(QGuiApplication::clipboard(), 50ms);
        clip.copy(u"hunter2"_s);
        if (!copiedMeanwhile.isEmpty()) {
            QGuiApplication::clipboard()->setText(copiedMeanwhile);
        }
        // Time for the wait to run out; a cleared clipboard may take longer on a busy machine.
        QTest::qWait(150);
        // In the second row this already holds before the 50 ms are over; without the fixed wait,
        // a wrong clearing would go unnoticed.
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), expected);
    }

    // Only the latest copy counts as ours.
    void theLatestCopyIsOurs() {
        SecretClipboard clip(QGuiApplication::clipboard(), 1h);
        clip.copy(u"first"_s);
        clip.copy(u"second"_s);
        // This text was once copied through clip but "second" has replaced it, so it now counts as
        // foreign and must survive.
        QGuiApplication::clipboard()->setText(u"first"_s);
        clip.clearIfOurs();
        QCOMPARE(QGuiApplication::clipboard()->text(), u"first"_s);

        clip.copy(u"third"_s);
        clip.clearIfOurs();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
    }

    void endingTheAppClearsOurCopyOnly_data() {
        QTest::addColumn<bool>("copiedMeanwhile");
        QTest::newRow("ours") << false;
        QTest::newRow("someone else's") << true;
    }
    void endingTheAppClearsOurCopyOnly() {
        QFETCH(bool, copiedMeanwhile);
        // Held by pointer so that reset() runs the destructor at a chosen moment; the one-hour
        // wait cannot do the clearing instead.
        auto clip = std::make_unique<SecretClipboard>(QGuiApplication::clipboard(), 1h);
        clip->copy(u"hunter2"_s);
        if (copiedMeanwhile) {
            QGuiApplication::clipboard()->setText(u"notes"_s);
        }
        clip.reset();
        QCOMPARE(QGuiApplication::clipboard()->text(), copiedMeanwhile ? u"notes"_s : QString());
    }
};

QTEST_MAIN(TestSecretClipboard)
#include "tst_secret_clipboard.moc"

#include <QtConcurrent/QtConcurrentRun>
#include <QTest>
#include <secret_wipe.h>

using namespace tessaly;
using namespace Qt::StringLiterals;

// The late wipe: a buffer still shared when its holder wipes it waits, untouched, while any
// other copy reads it, and is overwritten (no longer counted) once those copies are gone.
class TestSecretWipe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { QCOMPARE(wipeReleasedSecrets(), 0); }

    void sharedBufferWaitsForItsOtherHolders_data() {
        QTest::addColumn<int>("otherCopies");
        QTest::addColumn<bool>("bytes"); // a QByteArray rather than a QString
        QTest::newRow("text, alone") << 0 << false;
        QTest::newRow("text, one view") << 1 << false;
        QTest::newRow("text, three views") << 3 << false;
        QTest::newRow("bytes, alone") << 0 << true;
        QTest::newRow("bytes, one view") << 1 << true;
    }

    void sharedBufferWaitsForItsOtherHolders() {
        QFETCH(int, otherCopies);
        QFETCH(bool, bytes);
        const QString original = u"correct horse battery staple"_s;
        QString text(original.data(), original.size()); // a heap buffer of its own
        QByteArray utf8 = text.toUtf8();
        std::vector<QString> textViews(static_cast<std::size_t>(otherCopies), text);
        std::vector<QByteArray> byteViews(static_cast<std::size_t>(otherCopies), utf8);
        if (bytes) {
            wipe(utf8);
            QVERIFY(utf8.isEmpty());
        } else {
            wipe(text);
            QVERIFY(text.isEmpty());
        }
        // An unshared buffer is overwritten at once; a shared one waits and is left as it is.
        QCOMPARE(wipeReleasedSecrets(), otherCopies > 0 ? 1 : 0);
        for (const QString& view : textViews) {
            QCOMPARE(view, original);
        }
        for (const QByteArray& view : byteViews) {
            QCOMPARE(view, original.toUtf8());
        }
        // Dropped one by one: the buffer waits until the last copy is gone.
        while (!textViews.empty() || !byteViews.empty()) {
            if (!textViews.empty()) {
                textViews.pop_back();
            }
            if (!byteViews.empty()) {
                byteViews.pop_back();
            }
            QCOMPARE(wipeReleasedSecrets(), textViews.empty() && byteViews.empty() ? 0 : 1);
        }
    }

    void eachBufferIsTakenOnce() {
        QString text = QString::number(1234567890123LL);
        QString view = text;
        wipeWhenReleased(view);
        wipeWhenReleased(text);
        QString again = view;
        wipe(again);
        QCOMPARE(wipeReleasedSecrets(), 1);
        text.clear();
        view.clear();
        QCOMPARE(wipeReleasedSecrets(), 0);
    }

    void literalsAndEmptyTextsAreNotTaken() {
        const QString literal = u"not a secret"_s; // static data: cannot be written, nor needs it
        wipeWhenReleased(literal);
        wipeWhenReleased(QString());
        QString copy = literal;
        wipe(copy);
        QCOMPARE(wipeReleasedSecrets(), 0);
        QCOMPARE(literal, u"not a secret"_s);
    }

    // Texts are wiped on worker threads too; the waiting buffers are shared by all of them.
    void buffersFromManyThreads() {
        constexpr int count = 200;
        std::vector<QString> views;
        for (int i = 0; i < count; ++i) {
            views.push_back(u"secret-"_s + QString::number(i));
        }
        auto worker = [&views](int from, int to) {
            for (int i = from; i < to; ++i) {
                QString copy = views[static_cast<std::size_t>(i)];
                wipe(copy);
                wipeReleasedSecrets();
            }
        };
        QFuture<void> first = QtConcurrent::run(worker, 0, count / 2);
        QFuture<void> second = QtConcurrent::run(worker, count / 2, count);
        first.waitForFinished();
        second.waitForFinished();
        QCOMPARE(wipeReleasedSecrets(), count);
        views.clear();
        QCOMPARE(wipeReleasedSecrets(), 0);
    }
};

QTEST_MAIN(TestSecretWipe)
#include "tst_secret_wipe.moc"

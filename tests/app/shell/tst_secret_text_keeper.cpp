#include "app_fixture.h"

#include <memory>
#include <optional>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <secret_wipe.h>
#include <shell/app_style.h>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

// A text field of the app's style in a window of its own. What the late wipe still holds is
// counted by wipeReleasedSecrets(): the keeper hands the field's buffers to it, and once the
// field has let go of one, the next sweep overwrites it and no longer counts it.
class TestSecretTextKeeper : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        useAppStyle();
        QVERIFY(m_fixture.start());
        m_engine.addImportPath(u"qrc:/qt/qml"_s);
    }

    void init() { QCOMPARE(wipeReleasedSecrets(), 0); }

    void fieldBuffersAreHeldUntilTheFieldLetsGo_data() {
        QTest::addColumn<bool>("password");
        QTest::addColumn<bool>("revealed");
        QTest::addColumn<bool>("typed"); // typed key by key, or set as one text
        QTest::addColumn<bool>("held");  // whether the late wipe holds the field's texts

        QTest::newRow("password masked, set") << true << false << false << true;
        QTest::newRow("password shown, set") << true << true << false << true;
        QTest::newRow("password shown, typed") << true << true << true << true;
        QTest::newRow("password masked, typed") << true << false << true << true;
        QTest::newRow("plain field, typed") << false << false << true << false;
    }

    void fieldBuffersAreHeldUntilTheFieldLetsGo() {
        QFETCH(bool, password);
        QFETCH(bool, revealed);
        QFETCH(bool, typed);
        QFETCH(bool, held);

        QQmlComponent component(&m_engine);
        component.setData("import QtQuick\nimport TessalyStyle\n"
                          "Window { width: 400; height: 200; visible: true\n"
                          "  property alias field: field\n"
                          "  TextField { id: field; width: 300; focus: true } }",
                          QUrl(u"qrc:/keeper_test.qml"_s));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(window);
        auto* field = root->property("field").value<QQuickItem*>();
        QVERIFY(field);
        field->setProperty("password", password);
        field->setProperty("revealed", revealed);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->requestActivate();
        field->forceActiveFocus();

        // On the heap, as a secret read from the service is: a literal's text cannot be
        // overwritten. It stands for the record that still holds the text after the field.
        const QString original = QString::fromUtf8("s3cret-Pa55word-\u00e9\u4e2d");
        std::optional<QString> record(QString(original.data(), original.size()));
        if (typed) {
            for (const char key : "s3cret-Pa55word"_L1) {
                QTest::keyClick(window, key);
            }
            QCOMPARE(field->property("text").toString(), u"s3cret-Pa55word"_s);
        } else {
            field->setProperty("text", *record);
        }
        // The field's own text and its display copy (the text itself when shown) wait while the
        // field holds them.
        const qsizetype whileShown = wipeReleasedSecrets();
        if (held) {
            QVERIFY2(whileShown >= 2, qPrintable(QString::number(whileShown)));
        } else {
            QCOMPARE(whileShown, 0);
        }
        // Hidden again and emptied, then the field goes. A text the record still shares waits,
        // untouched; every other buffer the field held has been overwritten.
        field->setProperty("revealed", false);
        field->setProperty("text", QString());
        root.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_engine.collectGarbage();
        const qsizetype sharedWithRecord = held && !typed ? 1 : 0;
        QTRY_COMPARE(wipeReleasedSecrets(), sharedWithRecord);
        QCOMPARE(*record, original);
        record.reset();
        QCOMPARE(wipeReleasedSecrets(), 0);
        QTRY_COMPARE(wipeReleasedSecrets(), 0);
    }

private:
    AppFixture m_fixture;
    QQmlEngine m_engine;
};

QTEST_MAIN(TestSecretTextKeeper)
#include "tst_secret_text_keeper.moc"

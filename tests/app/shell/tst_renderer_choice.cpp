/*
 * Checks when the app should draw in software: a table feeds three environment texts and a list of
 * device node names to the decision and expects a yes or no. A separate test runs the directory
 * listing against a temporary directory. Neither needs a GPU or the machine's real device nodes.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <shell/renderer_choice.h>

using namespace tessaly;

class RendererChoiceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choosesSoftwareOnlyWithoutGpuAndWithoutAChoice_data() {
        QTest::addColumn<QString>("quickBackend");
        QTest::addColumn<QString>("rhiBackend");
        QTest::addColumn<QString>("glAlwaysSoftware");
        QTest::addColumn<QStringList>("renderNodes");
        QTest::addColumn<bool>("software");

        const QStringList gpu{QStringLiteral("renderD128")};
        const QStringList none;
        QTest::newRow("no render node") << QString() << QString() << QString() << none << true;
        QTest::newRow("render node") << QString() << QString() << QString() << gpu << false;
        // A GPU need not be renderD128: with renderD129 alone the answer is still hardware.
        QTest::newRow("second render node only")
            << QString() << QString() << QString() << QStringList{QStringLiteral("renderD129")} << false;
        // The list is not empty here, yet software is expected, so the decision must look at the
        // names and not just at the count.
        QTest::newRow("only a card node")
            << QString() << QString() << QString() << QStringList{QStringLiteral("card0")} << true;
        QTest::newRow("GL forced onto the CPU with a render node")
            << QString() << QString() << QStringLiteral("1") << gpu << true;
        QTest::newRow("GL forced with true")
            << QString() << QString() << QStringLiteral("true") << gpu << true;
        // The text is set but means off; a plain test for non-empty would wrongly give software
        // here.
        QTest::newRow("GL forcing switched off with 0")
            << QString() << QString() << QStringLiteral("0") << gpu << false;
        QTest::newRow("GL forcing switched off with false")
            << QString() << QString() << QStringLiteral("false") << gpu << false;
        QTest::newRow("GL forcing empty") << QString() << QString() << QStringLiteral("") << gpu << false;
        QTest::newRow("quick backend chosen, no GPU")
            << QStringLiteral("rhi") << QString() << QString() << none << false;
        QTest::newRow("rhi backend chosen, no GPU")
            << QString() << QStringLiteral("opengl") << QString() << none << false;
        // Both reasons for software hold, GL forced with "1" and no render node, and the explicit
        // backend still wins.
        QTest::newRow("rhi backend chosen, GL forced")
            << QString() << QStringLiteral("vulkan") << QStringLiteral("1") << none << false;
        QTest::newRow("blank choice counts as none")
            << QStringLiteral("  ") << QString() << QString() << none << true;
    }
    void choosesSoftwareOnlyWithoutGpuAndWithoutAChoice() {
        QFETCH(QString, quickBackend);
        QFETCH(QString, rhiBackend);
        QFETCH(QString, glAlwaysSoftware);
        QFETCH(QStringList, renderNodes);
        QFETCH(bool, software);
        // The three texts are passed by position and share one type, so swapping two of them would
        // still compile.
        QCOMPARE(prefersSoftwareRenderer(RendererEnvironment{quickBackend, rhiBackend, glAlwaysSoftware},
                                         renderNodes),
                 software);
    }

    void listsOnlyRenderNodes() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // renderD129 is created before renderD128 while the expected list has them the other way
        // round, so the result must be sorted by name.
        for (const char* name : {"card0", "renderD129", "renderD128", "controlD64"}) {
            QFile file(QDir(dir.path()).filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(renderNodesIn(dir.path()),
                 (QStringList{QStringLiteral("renderD128"), QStringLiteral("renderD129")}));
        // A directory that does not exist gives an empty list, which the table above treats as
        // having no GPU.
        QCOMPARE(renderNodesIn(dir.filePath(QStringLiteral("missing"))), QStringList());
    }
};

QTEST_GUILESS_MAIN(RendererChoiceTest)
#include "tst_renderer_choice.moc"

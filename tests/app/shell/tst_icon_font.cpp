// The app embeds the icon font cut down to the icons it draws (scripts/subset-icon-font). An icon
// whose ligature was cut would be drawn as its name spelled out in letters: every icon name the
// sources use must still become one glyph of the embedded font.
#include "models/vault_list_model.h"
#include "shell/app_services.h"

#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTest>
#include <QTextLayout>

using namespace tessaly;
using namespace Qt::StringLiterals;

namespace {

const QString iconFamily = u"Tessaly Icons"_s;

struct Shaped {
    int glyphs = 0;
    bool fromIconFont = true;
    bool anyMissing = false;
};

// What the text becomes when drawn in the icon font, as a Text item with that family draws it.
Shaped shape(const QString& text) {
    QFont font(iconFamily);
    font.setPixelSize(24);
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    Shaped result;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        result.glyphs += int(run.glyphIndexes().size());
        result.fromIconFont = result.fromIconFont && run.rawFont().familyName() == iconFamily;
        result.anyMissing = result.anyMissing || run.glyphIndexes().contains(0);
    }
    return result;
}

// The names given to icons in the QML: `name: "lock"`, `iconName: "email"`,
// `icon.name: control.revealed ? "visibility" : "visibility_off"`.
QStringList iconNamesInQml() {
    static const QRegularExpression iconLine(uR"((?<![\w.])(icon\.name|iconName|name)\s*:)"_s);
    static const QRegularExpression literal(uR"re("([a-z0-9_]+)")re"_s);
    // Names that these lines give to other things than icons.
    static const QStringList notIcons{u"active"_s}; // a state of the scroll bars
    QStringList names;
    QDirIterator files(QStringLiteral(TESSALY_APP_SOURCE_DIR), {u"*.qml"_s}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
            if (!line.contains(iconLine) || line.contains(u"Tr.t("_s)) {
                continue;
            }
            for (const auto& match : literal.globalMatch(line)) {
                if (!notIcons.contains(match.captured(1)) && !names.contains(match.captured(1))) {
                    names << match.captured(1);
                }
            }
        }
    }
    return names;
}

} // namespace

class TestIconFont : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        AppServices::loadFonts();
        QVERIFY(QFontDatabase::families().contains(iconFamily));
    }

    void everyIconInUseIsOneGlyph_data() {
        QTest::addColumn<QString>("name");
        const QStringList qmlNames = iconNamesInQml();
        // The scan must see the icons of the sign-in screen, or it is not reading the sources.
        QVERIFY2(qmlNames.contains(u"visibility_off"_s) && qmlNames.contains(u"email"_s),
                 qPrintable(qmlNames.join(u", ")));
        for (const QString& name : qmlNames) {
            QTest::newRow(qPrintable(u"qml: "_s + name)) << name;
        }
        for (int icon = int(VaultIcon::LockOutline); icon <= int(VaultIcon::Help); ++icon) {
            const QString name = materialIconName(VaultIcon(icon));
            QTest::newRow(qPrintable(u"vault icon: "_s + name)) << name;
        }
    }

    void everyIconInUseIsOneGlyph() {
        QFETCH(QString, name);
        const Shaped shaped = shape(name);
        QVERIFY2(shaped.glyphs == 1 && shaped.fromIconFont && !shaped.anyMissing,
                 qPrintable(u"\"%1\" is not an icon of the embedded font (%2 glyphs): add it to "
                            u"assets/fonts/icon-names.txt and run scripts/subset-icon-font"_s.arg(name)
                                .arg(shaped.glyphs)));
    }

    // The font is cut: an icon of the full font that the app does not draw stays letters. This
    // also shows that the check above tells an icon from its spelled-out name.
    void iconsNotInUseAreCut() {
        const Shaped shaped = shape(u"alarm"_s);
        QCOMPARE(shaped.glyphs, 5);
    }
};

QTEST_MAIN(TestIconFont)
#include "tst_icon_font.moc"

#include "app_fixture.h"
#include "signed_in_window.h"

#include <api.h>
#include <app_config.h>
#include <memory>
#include <QImage>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <screens/view_vaults.h>
#include <shell/app_routes.h>
#include <shell/app_style.h>
#include <shell/app_theme.h>
#include <shell/update_state.h>
#include <storage.h>

Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

int colourDistance(QColor a, QColor b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Follows a chain of object properties ("popup.background") from `start`.
QQuickItem* partOf(QObject* start, const QString& path) {
    QObject* node = start;
    for (const QString& name : path.split(u'.', Qt::SkipEmptyParts)) {
        if (!node) {
            return nullptr;
        }
        node = node->property(name.toUtf8().constData()).value<QObject*>();
    }
    return qobject_cast<QQuickItem*>(node);
}

} // namespace

// The surfaces of the signed-in screens as the software renderer draws them: what a person
// sees on a machine without a GPU. A control whose background goes through a shader effect is
// left out there entirely, and the page shows through where the button, the handle or the
// menu should be.
class TestSignedInDrawing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Whatever the environment says: this is about the software renderer.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        useAppStyle();
    }

    void init() {
        API::reset();
        pointServiceAtNothing();
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
        Storage::userEmail = u"ann@example.org"_s;
        Storage::userCreatedAt = 1'700'000'000'000;
        Storage::vaults.set(makeVaultList({makeVault(u"v-1"_s, u"Work"_s)}));
        Storage::vaultShares.set(makeSharedVaultList());
        m_root = std::make_unique<RootWindow>();
        QVERIFY(m_root->load());
        QCOMPARE(m_root->window->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    }
    void cleanup() {
        m_root.reset();
        m_fixture.reset();
        AppConfig::setCurrent({});
        API::reset();
    }

    void surfacesAreDrawn_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("opener"); // clicked first, when not empty
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("part"); // the control's property chain to the drawn surface
        QTest::addColumn<bool>("dark");

        const struct {
            const char* name;
            QString route, opener, control, part;
        } rows[] = {
            {"add button", u"/vaults"_s, {}, u"addVaultButton"_s, u"background"_s},
            {"account menu", u"/vaults"_s, u"accountButton"_s, u"accountMenu"_s, u"background"_s},
            {"delete account button", u"/settings"_s, {}, u"deleteAccountButton"_s, u"background"_s},
            {"dark mode switch handle", u"/settings"_s, {}, u"darkModeSwitch"_s, u"indicator.handle"_s},
            {"language box", u"/settings"_s, {}, u"languageCombo"_s, u"background"_s},
            {"language list", u"/settings"_s, u"languageCombo"_s, u"languageCombo"_s, u"popup.background"_s},
            {"update card", u"/settings"_s, {}, u"updateCard"_s, u"background"_s},
        };
        for (const auto& row : rows) {
            for (const bool dark : {true, false}) {
                QTest::addRow("%s, %s", row.name, dark ? "dark" : "light")
                    << row.route << row.opener << row.control << row.part << dark;
            }
        }
    }

    // A point just inside the surface shows the colour the surface is filled with, and that
    // colour stands apart from the page behind it.
    void surfacesAreDrawn() {
        QFETCH(QString, route);
        QFETCH(QString, opener);
        QFETCH(QString, control);
        QFETCH(QString, part);
        QFETCH(bool, dark);
        RootWindow& root = *m_root;
        Storage::appThemeDarkMode.set(dark);
        QCOMPARE(AppTheme::instance()->dark(), dark);
        UpdateState::instance()->setAvailable(u"9.9.9"_s);
        RouteHelper::goTo(route);
        QVERIFY(root.currentPage());
        if (!opener.isEmpty()) {
            QQuickItem* toOpen = root.item(opener);
            QVERIFY(toOpen);
            root.click(toOpen);
        }

        QObject* owner = nullptr;
        QTRY_VERIFY((owner = root.find(control)) != nullptr);
        QQuickItem* surface = partOf(owner, part);
        QVERIFY2(surface, qPrintable(control + u" has no "_s + part));
        const QColor fill = surface->property("color").value<QColor>();
        QVERIFY2(fill.isValid() && fill.alpha() == 255,
                 qPrintable(u"not an opaque fill: "_s + fill.name(QColor::HexArgb)));
        const QColor page = AppTheme::instance()->background();
        QVERIFY2(colourDistance(fill, page) > 12,
                 qPrintable(u"filled like the page: "_s + fill.name() + u" on "_s + page.name()));

        // Popups open with a short animation and the switch's handle slides: wait for the
        // colour to settle rather than for a fixed time.
        QColor seen;
        const auto drawn = [&] {
            const QImage image = root.window->grabWindow();
            const QPointF at = surface->mapToScene(QPointF(6, 5)) * root.window->effectiveDevicePixelRatio();
            seen = image.pixelColor(at.toPoint());
            return colourDistance(seen, fill) <= 4;
        };
        QTRY_VERIFY2(drawn(), qPrintable(control + u": "_s + seen.name() + u" where "_s + fill.name() +
                                         u" should be (page "_s + page.name() + u")"_s));
    }

    // Reached with the Tab key, the add button shows a frame, and Space presses it.
    void addButtonShowsTheKeyboardFocus() {
        RootWindow& root = *m_root;
        RouteHelper::goTo(u"/vaults"_s);
        auto* view = qobject_cast<ViewVaults*>(root.find(u"viewVaults"_s));
        QVERIFY(view);
        QSignalSpy add(view, &ViewVaults::addRequested);
        QQuickItem* button = root.item(u"addVaultButton"_s);
        QVERIFY(button);
        QVERIFY(!root.item(u"focusFrame"_s));

        root.click(root.item(u"searchField"_s));
        QTest::keyClick(root.window, Qt::Key_Tab);
        QTRY_VERIFY(button->hasActiveFocus());
        QQuickItem* frame = root.item(u"focusFrame"_s);
        QVERIFY(frame);
        QVERIFY(button->isAncestorOf(frame));
        QTest::keyClick(root.window, Qt::Key_Space);
        QCOMPARE(add.count(), 1);
    }

private:
    std::unique_ptr<AppFixture> m_fixture;
    std::unique_ptr<RootWindow> m_root;
};

QTEST_MAIN(TestSignedInDrawing)
#include "tst_signed_in_drawing.moc"

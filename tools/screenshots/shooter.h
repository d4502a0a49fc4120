#pragma once

#include <functional>
#include <memory>
#include <QList>
#include <QString>
#include <QStringList>

class QObject;
class QQmlApplicationEngine;
class QQuickItem;
class QQuickWindow;
class QTemporaryDir;

namespace tessaly {
class DesktopUpdaterController;
}

namespace tessaly::screenshots {

class StubService;

// Walks the running app through its screens and writes one PNG per screen, theme and
// language. A screen that does not come up as expected is reported and counted as failed;
// the others are still written.
class Shooter {
public:
    struct Screen {
        QString name;
        // Brings the screen up; false with a reason when it did not come up as expected.
        std::function<bool(QString* problem)> show;
    };

    Shooter(QQmlApplicationEngine& engine, QQuickWindow& window, StubService& stub, QString outputDir);
    ~Shooter();

    // Every screen in this order, unless `only` names some of them.
    QList<Screen> screens();
    static QStringList screenNames();

    // Writes "<screen>-<theme>-<lang>.png" for each combination; returns how many failed.
    int run(const QStringList& only);

private:
    bool showAuthScreen(const QString& route, const QString& page, QString* problem);
    bool showSignedInScreen(const QString& route, const QString& page, QString* problem);
    bool showLoginAnswered(const QString& target, const QString& message, const QString& errorProperty,
                           QString* problem);
    bool openAccountMenu(QString* problem);
    bool showVault(QString* problem, const QString& vaultUUID = QStringLiteral("v-personal"),
                   bool shared = false);
    // Clicks a named button of the current screen or an open dialog through its signal.
    bool press(const QString& object, QString* problem);
    // Waits until an object of that name is on the screen or in an open dialog.
    bool waitFor(const QString& object, QString* problem);
    // The add button's chooser, then the option of that name.
    bool openFromChooser(const QString& option, const QString& dialogItem, QString* problem);
    // A header button of the vault screen, then the dialog's named item.
    bool openFromHeader(const QString& button, const QString& dialogItem, QString* problem);
    bool invoke(const QString& object, const char* method, int argument, QString* problem);
    // A real check and download against the stand-in host, stopped at `stage`.
    enum class UpdateStage { Offered, Downloading, Downloaded };
    bool offerUpdate(UpdateStage stage, QString* problem);
    // The login screen with the update dialog open, or the settings with the update card.
    bool showUpdateDialog(UpdateStage stage, QString* problem);
    bool showUpdateCard(UpdateStage stage, QString* problem);
    bool openPopup(const QString& name, QString* problem);

    void reset();
    bool waitForPage(const QString& page, QString* problem);
    QQuickItem* currentPage() const;
    QObject* find(const QString& name) const;
    void freezeParticles();
    void settle(int ms = 400);
    bool shoot(const QString& file, QString* problem);

    QQmlApplicationEngine& m_engine;
    QQuickWindow& m_window;
    StubService& m_stub;
    QString m_outputDir;
    QString m_language; // "EN" or "DE"
    int m_frames = 0;
    std::unique_ptr<QTemporaryDir> m_installation;
    std::unique_ptr<DesktopUpdaterController> m_updater;
};

// A signed-in user and a few own and shared vaults, as the signed-in screens show them.
void loadSampleData();

// Whether the PNGs exist, have the window's size and show more than one flat colour.
// Returns how many failed, each described on the standard error.
int verifyScreenshots(const QString& dir, const QStringList& files);

} // namespace tessaly::screenshots

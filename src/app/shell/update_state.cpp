/*
 * Presents the updater to QML as one process-wide object that stores no update values itself. The
 * getters and the skip, download and restart actions go through c() to the attached controller,
 * whose change signal is passed on as this object's own. A controller is in place from
 * construction on, because attaching null creates a private one.
 */
#include "shell/update_state.h"

#include <api.h>
#include <desktop_updater_controller.h>
#include <QJSEngine>

namespace tessaly {

UpdateState::UpdateState(QObject* parent) : QObject(parent) {
    attach(nullptr);
}

UpdateState* UpdateState::instance() {
    static UpdateState* state = new UpdateState();
    return state;
}

UpdateState* UpdateState::create(QQmlEngine*, QJSEngine*) {
    UpdateState* state = instance();
    // The object outlives any one QML engine, so the engine must not take ownership and delete it.
    QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
    return state;
}

// A controller passed in stays the caller's; only the private one in m_own is deleted here. The
// signal comes last, so bindings that read again already reach the new controller.
void UpdateState::attach(DesktopUpdaterController* controller) {
    disconnect(m_connection);
    delete m_own;
    m_own = nullptr;
    if (!controller) {
        m_own = new DesktopUpdaterController({}, UpdaterTexts::fromLookup(nullptr), this);
        controller = m_own;
    }
    m_controller = controller;
    m_connection = connect(controller, &DesktopUpdaterController::changed, this, &UpdateState::changed);
    Q_EMIT changed();
}

DesktopUpdaterController* UpdateState::controller() const {
    return m_controller;
}

// Since m_controller is a QPointer, it turns null when the controller is destroyed. The next read
// then attaches a private one, which also emits changed() from inside that getter.
DesktopUpdaterController& UpdateState::c() const {
    // A controller that went away leaves the state showing nothing rather than dangling.
    if (!m_controller) {
        const_cast<UpdateState*>(this)->attach(nullptr);
    }
    return *m_controller;
}

bool UpdateState::updateAvailable() const { return c().updateAvailable(); }
QString UpdateState::newestVersion() const { return c().newestVersion(); }
bool UpdateState::skipped() const { return c().skipped(); }
bool UpdateState::mandatory() const { return c().mandatory(); }
bool UpdateState::downloading() const { return c().downloading(); }
bool UpdateState::downloaded() const { return c().downloaded(); }
double UpdateState::progress() const { return c().progress(); }
QVariantList UpdateState::releaseNotes() const { return c().releaseNotes(); }
QString UpdateState::title() const { return c().texts().updateAvailable; }
QString UpdateState::availabilityLine() const { return c().availabilityLine(); }
QString UpdateState::explanationLine() const { return c().explanationLine(); }
QString UpdateState::progressLine() const { return c().progressLine(); }
QString UpdateState::failureLine() const { return c().failureText(); }
QString UpdateState::downloadText() const { return c().texts().download; }
QString UpdateState::skipText() const { return c().texts().skipThisVersion; }
QString UpdateState::restartText() const { return c().texts().restart; }
QString UpdateState::warningTitle() const { return c().texts().warningTitle; }
QString UpdateState::warningText() const { return c().texts().restartWarning; }
QString UpdateState::warningCancelText() const { return c().texts().warningCancel; }
QString UpdateState::warningConfirmText() const { return c().texts().warningConfirm; }

// The offer goes to whichever controller is attached, not necessarily the private one.
void UpdateState::setAvailable(const QString& newestVersion, bool mandatory) {
    UpdateItem item;
    item.version = newestVersion;
    item.mandatory = mandatory;
    c().offer(QStringLiteral("Tessaly"), item, {});
}

void UpdateState::reset() {
    attach(nullptr);
}

void UpdateState::skip() {
    c().skip();
}

void UpdateState::download() {
    c().download();
}

void UpdateState::restart() {
    c().restart();
}

// Works on a copy because replace() edits in place. With newest version 2.1, "Get %version now"
// becomes "Get 2.1 now".
QString UpdateState::noticeText(const QString& noticeTemplate) const {
    QString text = noticeTemplate;
    return text.replace(QStringLiteral("%version"), newestVersion());
}

void UpdateState::refreshTexts() {
    API::updateDesktopUpdateLocalization();
}

// Only emits the signal; whoever is connected to it opens the dialog.
void UpdateState::showUpdateDialog() {
    Q_EMIT updateDialogRequested();
}

} // namespace tessaly

#include "shell/update_state.h"

#include <QJSEngine>

namespace tessaly {

UpdateState::UpdateState(QObject* parent) : QObject(parent) {}

UpdateState* UpdateState::instance() {
    static UpdateState* state = new UpdateState();
    return state;
}

UpdateState* UpdateState::create(QQmlEngine*, QJSEngine*) {
    UpdateState* state = instance();
    QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
    return state;
}

void UpdateState::setAvailable(const QString& newestVersion, bool mandatory) {
    m_updateAvailable = true;
    m_newestVersion = newestVersion;
    m_mandatory = mandatory;
    m_skipped = false;
    Q_EMIT changed();
}

void UpdateState::skip() {
    if (!m_updateAvailable || m_mandatory || m_skipped) {
        return;
    }
    m_skipped = true;
    Q_EMIT changed();
}

void UpdateState::reset() {
    m_updateAvailable = false;
    m_newestVersion.clear();
    m_skipped = false;
    m_mandatory = false;
    Q_EMIT changed();
}

QString UpdateState::noticeText(const QString& noticeTemplate) const {
    QString text = noticeTemplate;
    return text.replace(QStringLiteral("%version"), m_newestVersion);
}

void UpdateState::showUpdateDialog() {
    Q_EMIT updateDialogRequested();
}

} // namespace tessaly

#include "shell/secret_text_keeper.h"

#include <secret_wipe.h>
#include <QMetaProperty>

namespace tessaly {

namespace {

// The properties whose texts are handed over: what the field edits and what it lays out.
constexpr const char* keptProperties[] = {"text", "displayText"};

} // namespace

SecretTextKeeper::SecretTextKeeper(QObject* parent) : QObject(parent) {}

void SecretTextKeeper::setField(QObject* field) {
    if (m_field == field) {
        return;
    }
    m_field = field;
    watch();
    Q_EMIT fieldChanged();
}

void SecretTextKeeper::setEnabled(bool enabled) {
    if (m_enabled == enabled) {
        return;
    }
    m_enabled = enabled;
    watch();
    Q_EMIT enabledChanged();
}

void SecretTextKeeper::watch() {
    for (const QMetaObject::Connection& connection : std::as_const(m_connections)) {
        QObject::disconnect(connection);
    }
    m_connections.clear();
    if (!m_field || !m_enabled) {
        return;
    }
    const QMetaObject* meta = m_field->metaObject();
    const QMetaMethod take = metaObject()->method(metaObject()->indexOfMethod("takeTexts()"));
    for (const char* name : keptProperties) {
        const QMetaProperty property = meta->property(meta->indexOfProperty(name));
        if (property.isValid() && property.hasNotifySignal()) {
            m_connections.append(QObject::connect(m_field, property.notifySignal(), this, take));
        }
    }
    takeTexts();
}

void SecretTextKeeper::takeTexts() {
    if (!m_field || !m_enabled) {
        return;
    }
    for (const char* name : keptProperties) {
        // The property's value shares the field's own buffer: no copy of the text is made.
        const QVariant value = m_field->property(name);
        if (value.metaType() == QMetaType::fromType<QString>()) {
            wipeWhenReleased(*static_cast<const QString*>(value.constData()));
        }
    }
}

} // namespace tessaly

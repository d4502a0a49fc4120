#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tessaly {

// Sees to it that a secret a text field holds or shows is overwritten before its memory is
// given back. A text input keeps the text it edits and a display copy of it (the one it lays
// out when the text is shown in clear), makes new ones on every edit and frees the old ones as
// they are. The keeper hands each text and display text the field takes to the late wipe, which
// holds a reference to the buffer and overwrites it once the field and every other copy have let
// go of it.
//
//     SecretTextKeeper { field: control; enabled: control.password }
class SecretTextKeeper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* field READ field WRITE setField NOTIFY fieldChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    explicit SecretTextKeeper(QObject* parent = nullptr);

    QObject* field() const { return m_field; }
    void setField(QObject* field);
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

Q_SIGNALS:
    void fieldChanged();
    void enabledChanged();

private Q_SLOTS:
    void takeTexts();

private:
    void watch();

    QPointer<QObject> m_field;
    QList<QMetaObject::Connection> m_connections;
    bool m_enabled = true;
};

} // namespace tessaly

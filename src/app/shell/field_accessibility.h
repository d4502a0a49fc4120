#pragma once

#include <QAccessibleInterface>
#include <QAccessibleObject>

class QQuickItem;

namespace tessaly {

// What assistive technology learns of a text field of the style. Qt's own answer for a field
// gives a masked field no name and hands out its text (as its value and through its text
// interface) to any client that asks. Here a masked field has its label as name and says it is
// a password field, and nothing else of it is readable; a field shown in clear is an ordinary
// editable text. A read-only field says so and is not editable.
class FieldAccessible : public QAccessibleObject,
                        public QAccessibleActionInterface,
                        public QAccessibleTextInterface {
public:
    explicit FieldAccessible(QQuickItem* field);

    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QString text(QAccessible::Text kind) const override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString& actionName) const override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                             int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                            int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    QQuickItem* field() const;
    bool masked() const;
    // The field's text, for a field shown in clear only.
    QString plainText() const;
    QList<QQuickItem*> accessibleChildren() const;
};

// For QAccessible::installFactory: a FieldAccessible for every text field of the style.
QAccessibleInterface* fieldAccessibleFactory(const QString& className, QObject* object);

} // namespace tessaly

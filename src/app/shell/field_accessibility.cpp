/*
 * Answers assistive technology's questions about a QML text field by reading the item's properties
 * by name at each call, so no copy of its state is kept here. fieldAccessibleFactory() decides
 * which objects get a FieldAccessible, and from then on tree navigation, state, text and actions
 * all start from field(). The methods that return text go through plainText(), and
 * interface_cast() holds back the text interface as well, so masking is applied at both places.
 */
#include "shell/field_accessibility.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTextBoundaryFinder>
#include <utility>

namespace tessaly {

namespace {

// Qt's Accessible attached object of an item, when QML has made one.
QObject* accessibleAttached(const QObject* item) {
    // The attached object's class is private to Qt, so it is found by class name among the item's
    // children. The search never creates one.
    for (QObject* child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached")) {
            return child;
        }
    }
    return nullptr;
}

QString attachedText(const QObject* item, const char* name) {
    const QObject* attached = accessibleAttached(item);
    return attached ? attached->property(name).toString() : QString();
}

bool shown(const QQuickItem* item) {
    return item->isVisible() && !qFuzzyIsNull(item->opacity()) && item->window() &&
           item->window()->isVisible();
}

// The items under `item` that assistive technology sees, in the items' order: the nearest
// descendants that have an interface of their own.
void collectAccessible(QQuickItem* item, QList<QQuickItem*>& out) {
    // An item with an interface is not searched further, since it reports its own descendants. One
    // without, such as a layout wrapper, is replaced in the list by what lies below it.
    for (QQuickItem* child : item->childItems()) {
        if (QAccessible::queryAccessibleInterface(child)) {
            out.append(child);
        } else {
            collectAccessible(child, out);
        }
    }
}

// The start and end of the piece of `text` around `offset`: a character, a word or a
// sentence; the whole text for lines and paragraphs, a field having one line.
std::pair<int, int> segmentAt(const QString& text, int offset, QAccessible::TextBoundaryType type) {
    // Word example for "ab cd", with boundaries at 0, 2, 3 and 5: offset 4 steps back to 3 and
    // gives {3, 5}; offset 2 is itself a boundary and gives {2, 3}, the space; offset 9 is clamped
    // to 5 and gives the empty {5, 5}.
    const int length = int(text.size());
    if (type != QAccessible::CharBoundary && type != QAccessible::WordBoundary &&
        type != QAccessible::SentenceBoundary) {
        return {0, length};
    }
    const auto finderType = type == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                            : type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                : QTextBoundaryFinder::Sentence;
    QTextBoundaryFinder finder(finderType, text);
    finder.setPosition(qBound(0, offset, length));
    int start = finder.isAtBoundary() ? int(finder.position()) : int(finder.toPreviousBoundary());
    if (start < 0) {
        start = 0;
    }
    // A search that finds nothing leaves the finder at -1, so it is placed again before looking
    // forward.
    finder.setPosition(start);
    int end = int(finder.toNextBoundary());
    // No boundary follows the end of the text, nor is there one in an empty text.
    if (end < 0) {
        end = length;
    }
    return {start, end};
}

QString piece(const QString& text, std::pair<int, int> range, int* startOffset, int* endOffset) {
    *startOffset = range.first;
    *endOffset = range.second;
    return text.mid(range.first, range.second - range.first);
}

} // namespace

FieldAccessible::FieldAccessible(QQuickItem* field) : QAccessibleObject(field) {}

QQuickItem* FieldAccessible::field() const {
    // The cast holds because the constructor accepts only a QQuickItem. object() becomes null once
    // the item is destroyed, and the methods here use the result unchecked, so they need an
    // interface that is still valid.
    return static_cast<QQuickItem*>(object());
}

bool FieldAccessible::masked() const {
    // TextInput.Normal is 0; every other echo mode hides the text.
    return field()->property("echoMode").toInt() != 0;
}

QString FieldAccessible::plainText() const {
    // characterCount() reads through here too, so a masked field does not give away its length
    // either.
    return masked() ? QString() : field()->property("text").toString();
}

QWindow* FieldAccessible::window() const {
    return field()->window();
}

// Climbs past items without an interface, as collectAccessible() does on the way down, so that
// parent and child agree. At the content item the window's interface is the answer. Without a
// window `content` is null and the climb simply ends at the topmost item.
QAccessibleInterface* FieldAccessible::parent() const {
    QQuickWindow* window = field()->window();
    QQuickItem* content = window ? window->contentItem() : nullptr;
    for (QQuickItem* up = field()->parentItem(); up; up = up->parentItem()) {
        if (up == content) {
            return QAccessible::queryAccessibleInterface(window);
        }
        if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(up)) {
            return found;
        }
    }
    return nullptr;
}

QList<QQuickItem*> FieldAccessible::accessibleChildren() const {
    QList<QQuickItem*> out;
    collectAccessible(field(), out);
    return out;
}

QAccessibleInterface* FieldAccessible::child(int index) const {
    // The list is gathered anew for each call, so an index holds only while the item tree stays as
    // it is.
    const QList<QQuickItem*> children = accessibleChildren();
    return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children.at(index))
                                                 : nullptr;
}

int FieldAccessible::childCount() const {
    return int(accessibleChildren().size());
}

int FieldAccessible::indexOfChild(const QAccessibleInterface* child) const {
    // A child that is not a QQuickItem casts to null, which is not in the list, so it gives -1
    // like an unknown one.
    return child ? int(accessibleChildren().indexOf(qobject_cast<QQuickItem*>(child->object()))) : -1;
}

QAccessibleInterface* FieldAccessible::childAt(int x, int y) const {
    const QList<QQuickItem*> children = accessibleChildren();
    // Later siblings are painted over earlier ones when their z is equal, so the search runs
    // backwards to meet the topmost first.
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        QAccessibleInterface* child = QAccessible::queryAccessibleInterface(*it);
        if (child && !child->state().invisible && child->rect().contains(x, y)) {
            return child;
        }
    }
    return nullptr;
}

QString FieldAccessible::text(QAccessible::Text kind) const {
    switch (kind) {
    case QAccessible::Name: {
        // Qt's attached object answers no name for a password field; the label is the name.
        const QString named = attachedText(field(), "name");
        // A name set in QML wins; the placeholder stands in when it is missing or empty.
        return named.isEmpty() ? field()->property("placeholderText").toString() : named;
    }
    case QAccessible::Description:
        return attachedText(field(), "description");
    case QAccessible::Value:
        return plainText();
    default:
        return {};
    }
}

QRect FieldAccessible::rect() const {
    // The null rectangle of a hidden field contains no point, so hit tests miss it.
    if (!shown(field())) {
        return {};
    }
    const QPoint topLeft = field()->mapToGlobal(QPointF(0, 0)).toPoint();
    return QRect(topLeft, field()->size().toSize());
}

QAccessible::Role FieldAccessible::role() const {
    return QAccessible::EditableText;
}

QAccessible::State FieldAccessible::state() const {
    QAccessible::State state;
    QQuickItem* item = field();
    const bool readOnly = item->property("readOnly").toBool();
    state.invisible = !shown(item);
    state.disabled = !item->isEnabled();
    // A read-only field can still take focus when it is a tab stop, so that its text can be
    // reached.
    state.focusable = item->activeFocusOnTab() || !readOnly;
    state.focused = item->hasActiveFocus();
    state.readOnly = readOnly;
    state.editable = !readOnly;
    state.passwordEdit = masked();
    state.selectableText = !masked();
    // A hidden field is left out because its null rectangle intersects nothing and would count as
    // offscreen too. For a window at x 100 and 800 wide, a field starting at x 950 is offscreen.
    if (QQuickWindow* window = item->window(); window && !state.invisible) {
        state.offscreen = !QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).intersects(rect());
    }
    return state;
}

void* FieldAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::ActionInterface) {
        // With several base classes the pointer must be moved to the right one before it turns
        // into void*, because the caller casts it back without any check.
        return static_cast<QAccessibleActionInterface*>(this);
    }
    // A masked field has no text to offer, not even the bullets that stand for it.
    if (type == QAccessible::TextInterface && !masked()) {
        return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleObject::interface_cast(type);
}

QStringList FieldAccessible::actionNames() const {
    return state().focusable ? QStringList{setFocusAction()} : QStringList{};
}

void FieldAccessible::doAction(const QString& actionName) {
    // The same condition as in actionNames(), checked again because the field may have changed
    // since the names were read.
    if (actionName == setFocusAction() && state().focusable) {
        field()->forceActiveFocus(Qt::OtherFocusReason);
    }
}

QStringList FieldAccessible::keyBindingsForAction(const QString&) const {
    return {};
}

void FieldAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = 0;
    *endOffset = 0;
    // The offsets are already zero here, so a wrong index or no selection yields 0 and 0.
    if (selectionIndex == 0 && selectionCount() == 1) {
        *startOffset = field()->property("selectionStart").toInt();
        *endOffset = field()->property("selectionEnd").toInt();
    }
}

int FieldAccessible::selectionCount() const {
    // Equal ends mean a bare cursor, which counts as no selection; otherwise there is exactly one.
    return field()->property("selectionStart").toInt() != field()->property("selectionEnd").toInt() ? 1 : 0;
}

void FieldAccessible::addSelection(int startOffset, int endOffset) {
    // The field has a single selection, so adding one replaces the current one.
    setSelection(0, startOffset, endOffset);
}

void FieldAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex == 0) {
        QMetaObject::invokeMethod(field(), "deselect");
    }
}

void FieldAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex == 0) {
        // Called by name through the meta-object, as the field is known here only as a QQuickItem.
        QMetaObject::invokeMethod(field(), "select", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
    }
}

int FieldAccessible::cursorPosition() const {
    return field()->property("cursorPosition").toInt();
}

void FieldAccessible::setCursorPosition(int position) {
    field()->setProperty("cursorPosition", position);
}

QString FieldAccessible::text(int startOffset, int endOffset) const {
    // mid() takes a length, not an end: offsets 1 and 3 of "field" give mid(1, 2), which is "ie".
    return plainText().mid(startOffset, endOffset - startOffset);
}

QString FieldAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                          int* startOffset, int* endOffset) const {
    const QString text = plainText();
    const auto at = segmentAt(text, offset, boundaryType);
    if (at.first <= 0) {
        return piece(text, {0, 0}, startOffset, endOffset);
    }
    // The character just before the current piece lies in the previous one. For words in "ab cd",
    // offset 4 is in {3, 5}, and looking up offset 2 gives {2, 3}, the space. Whole-text types
    // start at 0 and have returned above.
    return piece(text, segmentAt(text, at.first - 1, boundaryType), startOffset, endOffset);
}

QString FieldAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                         int* startOffset, int* endOffset) const {
    const QString text = plainText();
    const auto at = segmentAt(text, offset, boundaryType);
    if (at.second >= text.size()) {
        return piece(text, {int(text.size()), int(text.size())}, startOffset, endOffset);
    }
    // The end of a piece is the start of the next: offset 0 of "ab cd" is in {0, 2}, and offset 2
    // then gives {2, 3}.
    return piece(text, segmentAt(text, at.second, boundaryType), startOffset, endOffset);
}

QString FieldAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                      int* startOffset, int* endOffset) const {
    const QString text = plainText();
    return piece(text, segmentAt(text, offset, boundaryType), startOffset, endOffset);
}

int FieldAccessible::characterCount() const {
    return int(plainText().size());
}

QRect FieldAccessible::characterRect(int offset) const {
    QRectF local;
    // The rectangle is that of the cursor standing before the character, in the field's
    // coordinates, and is mapped to the screen below.
    QMetaObject::invokeMethod(field(), "positionToRectangle", Q_RETURN_ARG(QRectF, local),
                              Q_ARG(int, offset));
    return QRectF(field()->mapToGlobal(local.topLeft()), local.size()).toRect();
}

int FieldAccessible::offsetAtPoint(const QPoint& point) const {
    for (int offset = 0; offset < characterCount(); ++offset) {
        // Two neighbouring cursor rectangles together span the character between them. For the
        // last character, offset + 1 is the cursor position behind it. A masked field counts no
        // characters, so the loop does not run.
        if (characterRect(offset).united(characterRect(offset + 1)).contains(point)) {
            return offset;
        }
    }
    return -1;
}

void FieldAccessible::scrollToSubstring(int, int) {}

QString FieldAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
}

QAccessibleInterface* fieldAccessibleFactory(const QString& className, QObject* object) {
    // Qt asks with the object's own class name first and then with those of its base classes, so a
    // type derived in QML arrives here under this name in a later call.
    if (className != QLatin1String("QQuickTextField")) {
        return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    const QObject* attached = item ? accessibleAttached(item) : nullptr;
    if (!item || (attached && attached->property("ignored").toBool())) {
        return nullptr;
    }
    // Qt's accessibility cache, which asked for the interface, takes ownership of it.
    return new FieldAccessible(item);
}

} // namespace tessaly

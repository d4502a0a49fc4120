import QtQuick
import QtQuick.Templates as T
import Tessaly
// The root uses none of the style's controls, but the first page does: a module's set-up on
// import runs on the GUI thread, and imported here it is done while that thread waits for the
// root to compile. Imported by the first page only, the page's compile would stop for it
// while the GUI thread is busy creating the root and showing the window.
import TessalyStyle

// The root: title, theme, the page stack driven by RouteHelper, and the open dialogs that a
// restart closes. Theme and language changes only re-evaluate bindings; the stack stays.
Window {
    id: root
    objectName: "appWindow"
    title: "Tessaly"
    width: 1600
    height: 1200
    minimumWidth: 1600
    minimumHeight: 1200
    maximumWidth: 2560
    maximumHeight: 1440
    visible: true

    color: AppTheme.background

    // Dialogs register here while open, so a restart can close every one of them.
    property var openDialogs: []

    function registerDialog(dialog) {
        openDialogs = openDialogs.concat([dialog])
        dialog.closed.connect(function () {
            openDialogs = openDialogs.filter(function (d) { return d !== dialog })
        })
    }

    function closeAllDialogs() {
        const dialogs = openDialogs
        openDialogs = []
        for (let i = 0; i < dialogs.length; ++i)
            dialogs[i].close()
    }

    T.StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent
        // Pages replace each other without any transition.
        replaceEnter: null
        replaceExit: null
        pushEnter: null
        pushExit: null
        popEnter: null
        popExit: null
    }

    Connections {
        target: RouteHelper
        function onReplaceRequested(page, parameters) {
            if (stack.depth === 0)
                stack.push(page, parameters, T.StackView.Immediate)
            else
                stack.replace(stack.currentItem, page, parameters, T.StackView.Immediate)
        }
        function onRestartRequested(page) {
            root.closeAllDialogs()
            stack.clear(T.StackView.Immediate)
            stack.push(page, {}, T.StackView.Immediate)
        }
    }

    Connections {
        target: UpdateState
        function onUpdateDialogRequested() {
            // Compiled the first time it is asked for, not before the first frame: most starts
            // never show it.
            if (!root.updateDialogComponent)
                root.updateDialogComponent = Qt.createComponent("../dialogs/UpdateDialog.qml")
            const dialog = root.updateDialogComponent.createObject(root.contentItem)
            root.registerDialog(dialog)
            dialog.open()
        }
    }
    property Component updateDialogComponent: null

    // The updater's texts once more, a second after start (a language restored at start-up
    // has them right already; this keeps to the order the start-up promises).
    Timer {
        interval: 1000
        running: true
        onTriggered: UpdateState.refreshTexts()
    }

    Component.onCompleted: RouteHelper.goTo("/auth/login")
}

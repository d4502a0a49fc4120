import QtQuick
import TessalyStyle
import Tessaly

// What the update dialog and the update card offer, by the state of the download: skip and
// download before it, the progress circle and text during it, restart after it. A failed
// download says so above the buttons. `prefix` keeps the object names of the two apart.
Column {
    id: actions
    required property string prefix
    signal skipped()

    spacing: 8

    Label {
        objectName: actions.prefix + "Failure"
        width: 560
        visible: UpdateState.failureLine !== "" && !UpdateState.downloading
        wrapMode: Text.Wrap
        color: AppTheme.errorAccent
        text: UpdateState.failureLine
    }

    Row {
        spacing: 8
        visible: !UpdateState.downloading && !UpdateState.downloaded
        Button {
            objectName: actions.prefix + "Skip"
            visible: !UpdateState.mandatory
            flat: true
            text: UpdateState.skipText
            onClicked: {
                UpdateState.skip()
                actions.skipped()
            }
        }
        Button {
            objectName: actions.prefix + "Download"
            text: UpdateState.downloadText
            onClicked: UpdateState.download()
        }
    }

    Row {
        spacing: 12
        visible: UpdateState.downloading
        BusyIndicator {
            objectName: actions.prefix + "Busy"
            running: UpdateState.downloading
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            objectName: actions.prefix + "Progress"
            anchors.verticalCenter: parent.verticalCenter
            text: UpdateState.progressLine
        }
    }

    Button {
        objectName: actions.prefix + "Restart"
        visible: UpdateState.downloaded
        text: UpdateState.restartText
        onClicked: {
            const warning = restartWarning.createObject(actions.Window.window.contentItem)
            actions.Window.window.registerDialog(warning)
            warning.open()
        }
    }

    Component {
        id: restartWarning
        RestartWarningDialog {}
    }
}

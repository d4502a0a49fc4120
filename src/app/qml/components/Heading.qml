import QtQuick
import Tessaly

// A section title: large and bold, and a heading for assistive technology. A Text rather than
// the Label control, which sets its accessible role back to plain text once accessibility
// starts.
Text {
    font.pointSize: AppTheme.titlePointSize
    font.bold: true
    color: AppTheme.titleText
    Accessible.role: Accessible.Heading
    Accessible.name: text
}

import QtQuick
import Tessaly

// The maker line; a click opens the maker's web site in the browser.
FooterLink {
    objectName: "madeByLine"
    text: "Made by Orvanta"
    opacity: hovered || activeFocus ? 1.0 : 0.7
    onClicked: AppInfo.openMakerSite()
}

#pragma once

#include "dialogs/dialog_controller.h"
#include "screens/view_vault_detail.h"

#include <functional>
#include <memory>
#include <optional>
#include <QString>
#include <records.h>

namespace tessaly {

// The countdown's tick once a second while it runs; tests drive one of their own.
class CountdownTicker {
public:
    virtual ~CountdownTicker() = default;
    // Calls `tick` every second until stop(); starting again replaces the previous `tick`.
    virtual void start(std::function<void()> tick) = 0;
    virtual void stop() = 0;
};

// The owner's control over sharing one vault: sharing on and off, the join code (the vault's
// id) and the current single-use share password with the countdown to its expiry, which the
// owner can replace, delete and copy. (QML knows it as VaultShareSettingsController; the view
// is VaultShareSettingsDialog.qml.)
class VaultShareSettingsDialog : public DialogController {
    Q_OBJECT
    QML_NAMED_ELEMENT(VaultShareSettingsController)
    // Until the first answer is applied the content shows only a progress indicator.
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    // Whether the service has said whether the vault is shared; the switch shows the record's
    // own flag until then.
    Q_PROPERTY(bool shareKnown READ shareKnown NOTIFY shareChanged)
    Q_PROPERTY(bool shareFlag READ shareFlag NOTIFY shareChanged)
    Q_PROPERTY(QString codeText READ codeText NOTIFY codeTextChanged)
    Q_PROPERTY(QString sharePasswordText READ sharePasswordText NOTIFY sharePasswordTextChanged)
    Q_PROPERTY(bool regenerating READ regenerating NOTIFY regeneratingChanged)
    // The time left as minutes and seconds ("1:04"), and whether the countdown line shows.
    Q_PROPERTY(QString countdownText READ countdownText NOTIFY countdownChanged)
    Q_PROPERTY(bool countdownVisible READ countdownVisible NOTIFY countdownChanged)
public:
    explicit VaultShareSettingsDialog(QObject* parent = nullptr);
    ~VaultShareSettingsDialog() override;

    // The content area follows the window's width within these bounds.
    static constexpr int minContentWidth = 350;
    static constexpr int maxContentWidth = 500;
    static int contentWidthFor(int windowWidth);
    Q_INVOKABLE int contentWidth(int windowWidth) const { return contentWidthFor(windowWidth); }

    Q_INVOKABLE void openFor(tessaly::ViewVaultDetail* detail);
    // Sets the code to the vault's id and loads the sharing state.
    void open(VaultPtr vault);
    // Tests replace the once-a-second tick before opening.
    void setTicker(std::unique_ptr<CountdownTicker> ticker);

    bool loading() const { return m_loading; }
    bool shareKnown() const { return m_shareFlag.has_value(); }
    bool shareFlag() const;
    QString codeText() const { return m_codeText; }
    QString sharePasswordText() const { return m_sharePasswordText; }
    bool regenerating() const { return m_regenerating; }
    QString countdownText() const { return m_countdownText; }
    bool countdownVisible() const { return m_remainingMs > 0; }
    qint64 remainingMs() const { return m_remainingMs; }
    bool countdownRunning() const { return m_tickerRunning; }

    Q_INVOKABLE void _load();
    // The switch, with its new value; it moves only when a successful answer says so.
    Q_INVOKABLE void _toggleVaultShare(bool value);
    Q_INVOKABLE void _regenerateVaultSharePassword();
    Q_INVOKABLE void _deleteShareCodePassword();
    Q_INVOKABLE void copyCode() const;
    Q_INVOKABLE void copySharePassword() const;

Q_SIGNALS:
    void loadingChanged();
    void shareChanged();
    void codeTextChanged();
    void sharePasswordTextChanged();
    void regeneratingChanged();
    void countdownChanged();

protected:
    void closed() override;

private:
    void _update(const APIResponse& response);
    void _countdownTimer(qint64 remainingMs);
    // Shows `remaining` (ms), or the expired text once it is gone.
    void countdownStep(qint64 remaining);
    void stopCountdown();
    void setLoading(bool loading);
    void setSharePasswordText(const QString& text);
    void setRegenerating(bool regenerating);
    void setCountdown(qint64 remainingMs, const QString& text);
    static QString expiredText();

    VaultPtr m_vault;
    std::unique_ptr<CountdownTicker> m_ticker;
    bool m_tickerRunning = false;
    bool m_loading = true;
    std::optional<bool> m_shareFlag;
    QString m_codeText;
    QString m_sharePasswordText;
    bool m_regenerating = false;
    bool m_toggling = false;
    bool m_deleting = false;
    qint64 m_remainingMs = 0;
    QString m_countdownText;
};

} // namespace tessaly

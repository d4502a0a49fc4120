/*
 * Shows and changes how a vault is shared: its code, the share flag, and a share password that
 * counts down to its expiry. Loading, switching, renewing and deleting are separate requests, but
 * their answers all go through _update, which takes the whole sharing state from them. Each of the
 * three changes has its own in-progress flag, so one does not hold back another. A ticker steps
 * the countdown; it stops at expiry, when the service reports no code, and when the dialog closes
 * or is destroyed.
 */
#include "dialogs/vault_share_settings_dialog.h"

#include "screens/view_vault_detail.h"
#include "shell/auth_session.h"
#include "shell/localization.h"

#include <algorithm>
#include <api_endpoints.h>
#include <QClipboard>
#include <QDateTime>
#include <QDebug>
#include <QGuiApplication>
#include <QTimer>
#include <storage.h>

namespace tessaly {

namespace {

// The one-second ticker in use unless setTicker puts in another.
class TimerTicker : public CountdownTicker {
public:
    TimerTicker() { m_timer.setInterval(1000); }
    void start(std::function<void()> tick) override {
        // A countdown may start again after a stop; without this the earlier tick would stay
        // connected and each timeout would take two steps.
        QObject::disconnect(&m_timer, &QTimer::timeout, nullptr, nullptr);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(tick));
        m_timer.start();
    }
    void stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

// Milliseconds since the epoch, from the clock in Storage's dependencies when one is set; the
// expiry is measured against it in the same unit.
qint64 now() {
    const auto& clock = Storage::dependencies().clock;
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

} // namespace

VaultShareSettingsDialog::VaultShareSettingsDialog(QObject* parent)
    : DialogController(parent), m_ticker(std::make_unique<TimerTicker>()) {}

// The tick lambda holds a bare this, so the ticker is stopped before the members go. The stop in
// closed() runs only if dialogClosed was called.
VaultShareSettingsDialog::~VaultShareSettingsDialog() {
    stopCountdown();
}

int VaultShareSettingsDialog::contentWidthFor(int windowWidth) {
    return std::clamp(windowWidth, minContentWidth, maxContentWidth);
}

// The old ticker is stopped before it is replaced, as m_tickerRunning speaks for whichever one
// m_ticker holds. With a null ticker the countdown takes its first step and no more.
void VaultShareSettingsDialog::setTicker(std::unique_ptr<CountdownTicker> ticker) {
    stopCountdown();
    m_ticker = std::move(ticker);
}

void VaultShareSettingsDialog::openFor(ViewVaultDetail* detail) {
    if (detail && detail->vault()) {
        open(detail->vault());
    }
}

void VaultShareSettingsDialog::open(VaultPtr vault) {
    m_vault = std::move(vault);
    // The code is the vault's id, so it can be shown before any answer arrives.
    m_codeText = m_vault->id;
    Q_EMIT codeTextChanged();
    Q_EMIT shareChanged(); // the switch shows the record's flag until the service answers
    _load();
}

// Once a success answer has set m_shareFlag it wins over the record, so changes made to the record
// elsewhere do not move the switch.
bool VaultShareSettingsDialog::shareFlag() const {
    if (m_shareFlag) {
        return *m_shareFlag;
    }
    return m_vault && m_vault->share();
}

void VaultShareSettingsDialog::_load() {
    if (!m_vault) {
        return;
    }
    setLoading(true);
    whenAnswered(endpoints::getShare(m_vault->id),
                 [this](const APIResponse& response) { _update(response); });
}

void VaultShareSettingsDialog::_toggleVaultShare(bool value) {
    if (!m_vault || m_toggling) {
        return;
    }
    qDebug().noquote() << QStringLiteral("Curr: ") +
                              (m_vault->share() ? QStringLiteral("true") : QStringLiteral("false")) +
                              QStringLiteral(" | Val: ") +
                              (value ? QStringLiteral("true") : QStringLiteral("false"));
    m_toggling = true;
    whenAnswered(endpoints::putShare(m_vault->id, value), [this](const APIResponse& response) {
        m_toggling = false;
        _update(response);
    });
}

void VaultShareSettingsDialog::_regenerateVaultSharePassword() {
    // The line must hold some text, but not a live password: the expired notice counts too, so a
    // lapsed password can be renewed.
    if (!m_vault || m_regenerating || m_sharePasswordText.isEmpty()) {
        return;
    }
    setRegenerating(true);
    whenAnswered(endpoints::newSharePassword(m_vault->id), [this](const APIResponse& response) {
        // The new password is in place before the flag falls, so a view that reacts to the flag
        // finds it.
        _update(response);
        setRegenerating(false);
    });
}

void VaultShareSettingsDialog::_deleteShareCodePassword() {
    if (!m_vault || m_deleting) {
        return;
    }
    m_deleting = true;
    whenAnswered(endpoints::deleteSharePassword(m_vault->id), [this](const APIResponse& response) {
        m_deleting = false;
        _update(response);
    });
}

void VaultShareSettingsDialog::_update(const APIResponse& response) {
    setLoading(false);
    // A refusal changes only the message and the loading state; the last known flag, password and
    // running countdown stay.
    if (!auth::succeeded(response)) {
        setMessage(auth::messageOf(response));
        return;
    }
    // Read whole first: an answer that cannot be read changes nothing.
    const auto state = endpoints::SharingState::fromJson(response.data);
    if (!state) {
        qWarning("The sharing state could not be read");
        setMessage(unreadableAnswerText());
        return;
    }
    setMessage({});
    m_vault->share.set(state->share);
    // Before the first success answer m_shareFlag is empty and equals neither value, so that
    // answer signals whatever it says.
    if (m_shareFlag != state->share) {
        m_shareFlag = state->share;
        Q_EMIT shareChanged();
    }
    if (!state->share) {
        return; // a running countdown ends by itself at expiry
    }
    if (!state->code) {
        stopCountdown();
        // Only the time goes to zero; the text keeps its last reading.
        setCountdown(0, m_countdownText);
        setSharePasswordText(expiredText());
        return;
    }
    setSharePasswordText(state->code->value);
    _countdownTimer(state->code->expire - now());
}

// With 65500 ms left the first step gets 64500, which is 64 whole seconds and reads "1:04". With
// 1500 ms left it gets 500, so the password shows as expired at once and no ticker starts.
void VaultShareSettingsDialog::_countdownTimer(qint64 remainingMs) {
    // The first step at once: the countdown starts one second below the time left.
    countdownStep(remainingMs - 1000);
    // One timer at most: a new expiry while it runs only changes the time left. A password
    // that expired in the first step needs none.
    if (!m_tickerRunning && m_remainingMs > 0 && m_ticker) {
        // Set before the start: a ticker that steps at once could already reach stopCountdown,
        // which does nothing while the flag is false.
        m_tickerRunning = true;
        m_ticker->start([this] { countdownStep(m_remainingMs - 1000); });
    }
}

void VaultShareSettingsDialog::countdownStep(qint64 remaining) {
    // Less than a second left reads "0:00": the line goes with the last whole second, so that
    // reading is never shown, also when the expiry is not a whole number of seconds away.
    if (remaining < 1000) {
        stopCountdown();
        setSharePasswordText(expiredText());
        setCountdown(0, m_countdownText);
        return;
    }
    const qint64 seconds = remaining / 1000;
    setCountdown(remaining, QString::number(seconds / 60) + u':' +
                                QString::number(seconds % 60).rightJustified(2, u'0'));
}

// Does nothing when no countdown runs, so callers need not ask first. This also covers a null
// m_ticker, for which the flag is never set.
void VaultShareSettingsDialog::stopCountdown() {
    if (m_tickerRunning) {
        m_tickerRunning = false;
        m_ticker->stop();
    }
}

// Reached through dialogClosed, after which answers are dropped, so nothing starts the countdown
// again.
void VaultShareSettingsDialog::closed() {
    stopCountdown();
}

void VaultShareSettingsDialog::copyCode() const {
    // The code is no secret: it goes on the clipboard plainly and stays there.
    if (!m_codeText.isEmpty()) {
        QGuiApplication::clipboard()->setText(m_codeText);
    }
}

void VaultShareSettingsDialog::copySharePassword() const {
    Storage::copyToClipboard(m_sharePasswordText);
}

void VaultShareSettingsDialog::setLoading(bool loading) {
    if (loading != m_loading) {
        m_loading = loading;
        Q_EMIT loadingChanged();
    }
}

void VaultShareSettingsDialog::setSharePasswordText(const QString& text) {
    if (text != m_sharePasswordText) {
        m_sharePasswordText = text;
        Q_EMIT sharePasswordTextChanged();
    }
}

void VaultShareSettingsDialog::setRegenerating(bool regenerating) {
    if (regenerating != m_regenerating) {
        m_regenerating = regenerating;
        Q_EMIT regeneratingChanged();
    }
}

// Time and text change under one signal. The time is kept in full milliseconds because each tick
// subtracts from it instead of reading the clock again.
void VaultShareSettingsDialog::setCountdown(qint64 remainingMs, const QString& text) {
    if (remainingMs != m_remainingMs || text != m_countdownText) {
        m_remainingMs = remainingMs;
        m_countdownText = text;
        Q_EMIT countdownChanged();
    }
}

QString VaultShareSettingsDialog::expiredText() {
    return Localization::instance()->text(QStringLiteral("info_text_code_expired"));
}

} // namespace tessaly

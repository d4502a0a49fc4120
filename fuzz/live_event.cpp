// A live channel message from its bytes to its effect on the open vault: the channel reads the
// frames, opens the envelope and hands the event to the detail screen's handler, which applies
// it to the record. The first byte chooses what the rest is. Bit 1 set: the connection's bytes
// (the handshake answer first when bit 2 is set too), read into frames whole and one byte at a
// time, which must give the same messages; each text message is then taken as a message's text.
// Otherwise bit 0 chooses: a message's text as it comes (JSON, the envelope's members), or the
// event object in clear, sealed here into a message so that the handler is reached.

#include "fuzz_qt.h"

#include <live_channel.h>
#include <protocol/json_text.h>
#include <vault_events.h>
#include <websocket_frames.h>

#include <QMultiHash>

using namespace tessaly;

namespace {

std::shared_ptr<Vault> openVault() {
    auto vault = std::make_shared<Vault>();
    vault->id = QStringLiteral("v1");
    vault->name.set(QStringLiteral("Vault"));
    std::vector<VaultEntryPtr> entries;
    for (const char* id : {"e1", "e2", "e1", "e3"}) {
        auto entry = std::make_shared<VaultEntry>();
        entry->id = QString::fromLatin1(id);
        entry->name.set(QStringLiteral("name ") + entry->id);
        entry->url.set(QStringLiteral("https://example.org"));
        entries.push_back(std::move(entry));
    }
    vault->entries.set(makeEntryList(std::move(entries)));
    return vault;
}

QMultiHash<QString, const VaultEntry*> byId(const VaultEntryList& list) {
    QMultiHash<QString, const VaultEntry*> ids;
    for (const VaultEntryPtr& entry : *list)
        ids.insert(entry->id, entry.get());
    return ids;
}

void applyMessage(const WSController::Message& message);

// Every text message the bytes hold, then how the reading ended; texts go on to the handler.
void readConnection(std::string_view bytes, bool withHandshake) {
    namespace ws = websocket;
    QByteArray wire = fuzz::bytesOf(bytes);
    if (withHandshake) {
        ws::HandshakeReader handshake("dGhlIHNhbXBsZSBub25jZQ==");
        if (handshake.read(wire) != ws::HandshakeReader::Progress::Accepted)
            return;
        wire = handshake.takeRest();
    }
    // Small enough that the limit is reached by inputs the fuzzer makes.
    constexpr qsizetype limit = 4096;
    ws::FrameReader whole(limit);
    ws::FrameReader bytewise(limit);
    whole.append(wire);
    std::vector<ws::FrameReader::Message> messages;
    while (auto message = whole.next())
        messages.push_back(std::move(*message));
    std::size_t matched = 0;
    for (qsizetype i = 0; i < wire.size(); ++i) {
        bytewise.append(QByteArrayView(wire).sliced(i, 1));
        while (auto message = bytewise.next()) {
            fuzz::check(matched < messages.size() && message->opcode == messages[matched].opcode &&
                            message->text == messages[matched].text &&
                            message->payload == messages[matched].payload,
                        "frames read a byte at a time give the messages read whole");
            ++matched;
        }
    }
    fuzz::check(matched == messages.size() && whole.failure() == bytewise.failure(),
                "frames read a byte at a time end as the bytes read whole");
    for (const auto& message : messages) {
        fuzz::check(message.opcode != ws::Opcode::Text || message.payload.isEmpty(), "text carries no payload");
        fuzz::check(message.payload.size() <= 125, "control frames are short");
        if (message.opcode != ws::Opcode::Text)
            continue;
        fuzz::check(message.text.toUtf8().size() <= limit, "a message stays within the limit");
        if (const auto opened = WSController::openMessage(message.text))
            applyMessage(*opened);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startCore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest = fuzz::textOf(data + 1, size - 1);
    if ((data[0] & 2) != 0) {
        readConnection(rest, (data[0] & 4) != 0);
        return 0;
    }
    QString frame;
    if ((data[0] & 1) == 0) {
        frame = QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
    } else {
        Json message = Json::object();
        message["encrypted"] = fuzz::sealedEnvelope(rest, true);
        frame = toQString(protocol::toJsonText(message));
    }

    const auto message = WSController::openMessage(frame);
    if ((data[0] & 1) != 0) {
        const auto plain = protocol::parseJsonText(rest);
        // Any event value names an event (a number or null in its text form); data must be an object.
        const bool usable = plain && plain->is_object() && plain->contains("event") && plain->contains("data") &&
                            plain->at("data").is_object();
        fuzz::check(message.has_value() == usable,
                    "a sealed event opens exactly when it names an event and carries a data object");
        if (message)
            fuzz::check(message->event == message->event.toLower(), "event names arrive in lower case");
    }
    if (message)
        applyMessage(*message);
    return 0;
}

namespace {

void applyMessage(const WSController::Message& message) {
    const auto vault = openVault();
    const VaultEntryList before = vault->entries.value();
    const QMultiHash<QString, const VaultEntry*> beforeIds = byId(before);
    vaultEvents::apply(*vault, message.event, message.data);
    const VaultEntryList& after = vault->entries.value();
    const QMultiHash<QString, const VaultEntry*> afterIds = byId(after);

    const QString& event = message.event;
    if (event == u"entry-delete") {
        fuzz::check(after->size() + 1 >= before->size() && after->size() <= before->size(),
                    "a delete removes at most one entry");
    } else if (event == u"entry-add") {
        fuzz::check(after->size() == before->size() || after->size() == before->size() + 1,
                    "an add adds at most one entry");
    } else if (event == u"sync") {
        // A sync adds and updates; it never removes.
        for (auto it = beforeIds.cbegin(); it != beforeIds.cend(); ++it)
            fuzz::check(afterIds.contains(it.key(), it.value()), "a sync keeps every local entry");
    } else {
        fuzz::check(after == before, "other events leave the entry list as it is");
    }
}

} // namespace

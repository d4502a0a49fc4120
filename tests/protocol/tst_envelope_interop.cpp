/*
 * Seals JSON bodies here and has a node process open them, then swaps the roles, comparing parsed
 * values rather than text. exchangeData supplies the rows for both directions, and runPeer carries
 * each request to a fresh process over standard input and reads the answer from its standard
 * output. The tests share one random key and the node path, which initTestCase must have found
 * first. A last test damages an envelope and expects the peer to refuse it.
 */
#include "protocol/envelope.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <random>

using namespace tessaly::protocol;
using namespace Qt::StringLiterals;

// Envelopes exchanged with an independent peer (tests/protocol/envelope_peer.js on node's crypto
// module), in both directions and both tag forms. A missing node is a failure, not a skip: this
// is the only check that the wire format matches a second implementation.
class TestEnvelopeInterop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void peerOpensOurs_data() { exchangeData(); }
    void peerOpensOurs();
    void weOpenPeers_data() { exchangeData(); }
    void weOpenPeers();
    void peerRejectsTamperedEnvelope();

private:
    void exchangeData();
    // Runs the peer on one request; on failure returns nullopt and sets failure.
    std::optional<Json> runPeer(const Json& request, QString& failure);

    QString nodePath;
    // Drawn once per test object and handed to the peer as base64 inside each request, so both
    // sides work with the same key.
    Bytes key = randomBytes(transportKeySize);
};

namespace {

Json smallBody() {
    return Json{{"name", "Grüße aus Köln"},
                {"notes", "😀🔐 € ß 日本語 \"quoted\" back\\slash\nline\ttab"},
                {"nested", {{"list", {1, -2, 3.5, true, nullptr, ""}}, {"empty", Json::object()}}},
                {"zz", "last"},
                {"aa", "key order kept"}};
}

Json largeBody() {
    // Printable text of about 1 MiB with multi-byte characters and characters JSON escapes.
    const char* const pieces[] = {"ä", "ö", "ü", "ß", "€", "🔑", "😀", "\"", "\\", "\n", "\t", "/"};
    std::mt19937 random(20240601);
    std::string notes;
    // The last piece can overshoot the limit by at most 3 bytes (a 4-byte emoji added at 2^20 -
    // 1), so the 8 spare bytes avoid a reallocation.
    notes.reserve((1u << 20) + 8);
    while (notes.size() < (1u << 20)) {
        const auto r = random() % 100;
        if (r < 90)
            notes.push_back(static_cast<char>(' ' + random() % 95));
        else
            notes += pieces[r - 90 + random() % 2];
    }
    return Json{{"id", "entry-1"}, {"notes", std::move(notes)}};
}

} // namespace

// A failure here makes Qt Test skip the remaining test functions, so runPeer is not reached with
// an empty path.
void TestEnvelopeInterop::initTestCase() {
    nodePath = QStandardPaths::findExecutable(u"node"_s);
    QVERIFY2(!nodePath.isEmpty(),
             "node is required for the envelope exchange test and was not found on PATH");
}

// The form strings also go to the peer in the request, so their spelling is part of the protocol
// with the script.
void TestEnvelopeInterop::exchangeData() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("large");
    QTest::newRow("sent form, non-ASCII") << u"sent"_s << false;
    QTest::newRow("received form, non-ASCII") << u"received"_s << false;
    QTest::newRow("sent form, 1 MiB") << u"sent"_s << true;
    QTest::newRow("received form, 1 MiB") << u"received"_s << true;
}

std::optional<Json> TestEnvelopeInterop::runPeer(const Json& request, QString& failure) {
    QProcess peer;
    peer.start(nodePath, {QStringLiteral(TESSALY_SOURCE_DIR "/tests/protocol/envelope_peer.js")});
    if (!peer.waitForStarted()) {
        failure = u"node did not start: "_s + peer.errorString();
        return std::nullopt;
    }
    const std::string text = request.dump();
    peer.write(text.data(), static_cast<qint64>(text.size()));
    // Marks the end of the request; a peer that reads to end of input would otherwise wait until
    // the timeout.
    peer.closeWriteChannel();
    if (!peer.waitForFinished(120000)) {
        // Killing only asks for the end; the second wait lets the process go before the QProcess
        // is destroyed.
        peer.kill();
        peer.waitForFinished();
        failure = u"node did not finish"_s;
        return std::nullopt;
    }
    // The exit code means something only after a normal exit, hence both checks.
    if (peer.exitStatus() != QProcess::NormalExit || peer.exitCode() != 0) {
        failure = u"node failed: "_s + QString::fromUtf8(peer.readAllStandardError());
        return std::nullopt;
    }
    const QByteArray out = peer.readAllStandardOutput();
    try {
        return Json::parse(out.begin(), out.end());
    } catch (const Json::exception&) {
        failure = u"node's output is not JSON"_s;
        return std::nullopt;
    }
}

void TestEnvelopeInterop::peerOpensOurs() {
    QFETCH(QString, form);
    QFETCH(bool, large);
    const Json object = large ? largeBody() : smallBody();
    const Json envelope = form == u"sent"_s ? sealSentForm(key, object) : sealReceivedForm(key, object);

    QString failure;
    const auto opened = runPeer(
        {{"op", "open"}, {"form", form.toStdString()}, {"key", base64Encode(key)}, {"envelope", envelope}},
        failure);
    QVERIFY2(opened, qPrintable(failure));
    QVERIFY(*opened == object);
}

void TestEnvelopeInterop::weOpenPeers() {
    QFETCH(QString, form);
    QFETCH(bool, large);
    const Json object = large ? largeBody() : smallBody();

    QString failure;
    const auto envelope = runPeer(
        {{"op", "seal"}, {"form", form.toStdString()}, {"key", base64Encode(key)}, {"object", object}},
        failure);
    QVERIFY2(envelope, qPrintable(failure));
    QCOMPARE(base64Decode((*envelope)["iv"].get<std::string>()).value().size(), envelopeIvSize);

    const Json opened = form == u"sent"_s ? openSentForm(key, *envelope) : openReceivedForm(key, *envelope);
    QVERIFY(opened == object);
    // The new key has the right length, so length cannot be what causes the exception.
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, openReceivedForm(randomBytes(transportKeySize), *envelope));
}

void TestEnvelopeInterop::peerRejectsTamperedEnvelope() {
    // Shows that the peer really authenticates what it opens, so its acceptance above means something.
    Json envelope = sealSentForm(key, smallBody());
    Bytes ciphertext = base64Decode(envelope["ciphertext"].get<std::string>()).value();
    // XOR with a non-zero value is sure to change the byte, while the length and the base64
    // encoding stay valid.
    ciphertext[3] ^= 0x20;
    envelope["ciphertext"] = base64Encode(ciphertext);
    QString failure;
    const auto opened = runPeer(
        {{"op", "open"}, {"form", "sent"}, {"key", base64Encode(key)}, {"envelope", envelope}}, failure);
    QVERIFY(!opened);
    // runPeer also returns nullopt for a failed start, a timeout or bad JSON; this prefix tells a
    // non-zero exit from those.
    QVERIFY2(failure.contains(u"node failed"_s), qPrintable(failure));
}

QTEST_GUILESS_MAIN(TestEnvelopeInterop)
#include "tst_envelope_interop.moc"

/*
 * Runs a real server on the loopback address for transport tests and gives them ways to talk to
 * it. StubHandler takes the place of the service logic: it records what the server asks and
 * answers from values the test has set. RunningServer owns the server and the thread it runs on,
 * so the handler and the log are used from server threads while the test reads them, which is why
 * both sit behind mutexes. The remaining helpers exchange raw bytes over a socket, open encrypted
 * answers, make short-lived certificates and turn values into text for test messages.
 */
#include "transport_fixture.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

namespace tessaly::test {

using namespace Qt::StringLiterals;

service::ApiReply StubHandler::handle(const service::ApiRequest& request) {
    {
        // The lock covers only the recording. It is released before reply runs, so a reply may
        // call requests() or take its time without blocking other threads. reply itself is read
        // without the lock, so set it before requests arrive.
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    if (reply)
        return reply(request);
    return service::ApiReply{200, Json{{"ok", true}}};
}

std::optional<service::ChannelGrant>
StubHandler::authorizeChannel(const std::string& vaultId, const std::optional<std::string>& bearerToken,
                              const std::string& deviceHash) {
    const std::lock_guard lock(m_mutex);
    // Recorded before the decision, so refused handshakes show up in handshakes() too.
    m_handshakes.push_back({vaultId, bearerToken, deviceHash});
    if (!bearerToken || refusedVaults.contains(vaultId) || refusedTokens.contains(*bearerToken))
        return std::nullopt;
    const auto expiry = expiryFor.find(*bearerToken);
    // Token "abc" gives user "user-abc" and hash "hash-of-abc", which lets a test work out the
    // expected grant. A token without an entry in expiryFor gets 0.
    return service::ChannelGrant{"user-" + *bearerToken, tokenHashFor(*bearerToken),
                                 expiry == expiryFor.end() ? 0 : expiry->second};
}

std::optional<service::VaultSync> StubHandler::syncState(const std::string& vaultId) {
    const std::lock_guard lock(m_mutex);
    if (vaultsWithoutSync.contains(vaultId))
        return std::nullopt;
    // A vault without a set sequence number starts at 0; only those in vaultsWithoutSync count as
    // absent.
    const auto seq = syncSeqs.find(vaultId);
    return service::VaultSync{
        Json{{"name", "Vault " + vaultId}, {"share", false}, {"entries", Json::array()}},
        seq == syncSeqs.end() ? 0 : seq->second};
}

service::StoredEvents StubHandler::eventsAfter(const std::string& vaultId, std::uint64_t after) {
    const std::lock_guard lock(m_mutex);
    service::StoredEvents out;
    if (vaultsWithoutSync.contains(vaultId)) {
        // A vault that is gone is reported differently from one with nothing new, which gives Read
        // and an empty list.
        out.state = service::StoredEvents::State::VaultGone;
        return out;
    }
    out.state = service::StoredEvents::State::Read;
    for (const auto& event : storedEvents[vaultId])
        if (event.seq > after)
            out.events.push_back(event);
    return out;
}

std::vector<service::ApiRequest> StubHandler::requests() const {
    const std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so the test can go through it while the server keeps
    // adding requests.
    return m_requests;
}

std::vector<StubHandler::Handshake> StubHandler::handshakes() const {
    const std::lock_guard lock(m_mutex);
    return m_handshakes;
}

std::string tokenHashFor(const std::string& token) {
    return "hash-of-" + token;
}

// The hub takes the key in the initialiser list, before the body moves it into the config. The
// handler is held by reference and has to outlive this object.
RunningServer::RunningServer(service::ApiHandler& handler, protocol::Bytes key,
                             std::function<void(service::ServerConfig&)> adjust)
    : m_hub(key) {
    service::ServerConfig config;
    config.host = "127.0.0.1";
    // With port 0 the system picks a free port, so test programs can run side by side; listen()
    // reports the one chosen.
    config.port = 0;
    config.transportKey = std::move(key);
    config.accessLog = [this](const std::string& line) {
        const std::lock_guard lock(m_logMutex);
        m_log.push_back(line);
    };
    if (adjust)
        adjust(config);
    // Has to be read before the config is moved into the server on the next line.
    m_tls = !config.tlsCertFile.empty();
    m_server = std::make_unique<service::Server>(std::move(config), handler, m_hub);
    // Listening starts here and not on the thread, so the port is known and accepts connections by
    // the time the constructor returns.
    m_port = m_server->listen().port();
    m_thread = std::thread([this] {
        m_server->run();
        m_finished = true;
    });
}

RunningServer::~RunningServer() {
    // run() has to be told to end before the join, or the join would wait forever. The join cannot
    // be left out either: destroying a joinable std::thread ends the program.
    stop();
    m_thread.join();
}

void RunningServer::stop() {
    // The destructor calls this again after a test has done so, so Server::stop() has to bear a
    // second call.
    m_server->stop();
}

QString RunningServer::baseUrl() const {
    return (m_tls ? u"https://127.0.0.1:"_s : u"http://127.0.0.1:"_s) + QString::number(m_port);
}

std::vector<std::string> RunningServer::accessLog() const {
    const std::lock_guard lock(m_logMutex);
    return m_log;
}

APIResponse awaitResponse(const QFuture<APIResponse>& future) {
    // qWaitFor keeps the event loop running, which the network reply needs in order to finish.
    // After 30 seconds the caller gets a default-constructed response.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 30000))
        return APIResponse{};
    return future.result();
}

QByteArray RawAnswer::header(const QByteArray& name) const {
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// Reads exactly one answer. Bytes that arrive beyond it stay in received for the next call, so the
// same buffer has to be passed for every answer on a connection.
RawAnswer readAnswer(QTcpSocket& socket, QByteArray& received) {
    RawAnswer answer;
    qsizetype headEnd = -1;
    qsizetype contentLength = -1;
    while (true) {
        // No event loop runs here, so queued request bytes are sent only while one of the waitFor
        // calls is active.
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(100);
        if (headEnd < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0) {
            answer.head = received.left(headEnd);
            bool ok = false;
            contentLength = answer.header("Content-Length").toLongLong(&ok);
            // The body's end is known only from Content-Length; an answer without a valid one is
            // given back as an empty RawAnswer with status 0.
            if (!ok)
                return RawAnswer{};
        }
        // The 4 is the blank line's \r\n\r\n: a head of 100 bytes and a body of 20 are complete at
        // 124 bytes.
        if (headEnd >= 0 && received.size() >= headEnd + 4 + contentLength)
            break;
        if (!socket.waitForReadyRead(10000))
            return RawAnswer{};
        received += socket.readAll();
    }
    answer.body = received.mid(headEnd + 4, contentLength);
    received.remove(0, headEnd + 4 + contentLength);
    // "HTTP/1.1 404 Not Found" gives 404. A malformed line gives 0, which rawExchange() takes as a
    // failure.
    answer.status = answer.head.split(' ').value(1).toInt();
    if (answer.header("Connection").toLower() == "close")
        answer.connectionClosed =
            socket.state() != QAbstractSocket::ConnectedState || socket.waitForDisconnected(10000);
    return answer;
}

std::vector<RawAnswer> rawExchange(quint16 port, const QByteArray& request, int answers) {
    std::vector<RawAnswer> result;
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, port);
    if (!socket.waitForConnected(10000))
        return result;
    // Written in one go, so request may hold several requests in a row. A result shorter than
    // answers means that an answer was missing or could not be read.
    socket.write(request);
    QByteArray received;
    for (int i = 0; i < answers; ++i) {
        RawAnswer answer = readAnswer(socket, received);
        if (answer.status == 0)
            break;
        result.push_back(std::move(answer));
    }
    return result;
}

RawAnswer rawExchange(quint16 port, const QByteArray& request) {
    auto answers = rawExchange(port, request, 1);
    return answers.empty() ? RawAnswer{} : std::move(answers.front());
}

std::optional<Json> openAnswer(const QByteArray& body, const protocol::Bytes& key) {
    try {
        const Json parsed = Json::parse(body.toStdString());
        // Exactly one field is allowed, so an answer that carries anything in clear beside
        // "encrypted" does not count as encrypted.
        if (!parsed.is_object() || parsed.size() != 1 || !parsed.contains("encrypted"))
            return std::nullopt;
        return protocol::openReceivedForm(key, parsed.at("encrypted"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TestCertificates makeTestCertificates(const QTemporaryDir& dir, ServerKey serverKey) {
    TestCertificates result;
    const QString openssl = QStandardPaths::findExecutable(u"openssl"_s);
    if (openssl.isEmpty()) {
        result.error = u"openssl command not found"_s;
        return result;
    }
    {
        // The inner block closes the file, and so writes it out, before openssl reads it.
        QFile ext(dir.filePath(u"server.ext"_s));
        if (!ext.open(QIODevice::WriteOnly)) {
            result.error = u"cannot write server.ext"_s;
            return result;
        }
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    }
    // The order is fixed: the CA first, then the server's key and signing request, then the
    // certificate the CA signs from it. serverKey changes only the middle step; the CA has an EC
    // key either way.
    const QList<QStringList> steps{
        {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
         u"-nodes"_s, u"-keyout"_s, u"ca.key"_s, u"-out"_s, u"ca.pem"_s, u"-days"_s, u"2"_s, u"-subj"_s,
         u"/CN=Throwaway Test CA"_s, u"-addext"_s, u"basicConstraints=critical,CA:TRUE"_s, u"-addext"_s,
         u"keyUsage=critical,keyCertSign,cRLSign"_s},
        serverKey == ServerKey::Rsa
            ? QStringList{u"req"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-keyout"_s, u"server.key"_s,
                          u"-out"_s, u"server.csr"_s, u"-subj"_s, u"/CN=127.0.0.1"_s}
            : QStringList{u"req"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
                          u"-nodes"_s, u"-keyout"_s, u"server.key"_s, u"-out"_s, u"server.csr"_s, u"-subj"_s,
                          u"/CN=127.0.0.1"_s},
        {u"x509"_s, u"-req"_s, u"-in"_s, u"server.csr"_s, u"-CA"_s, u"ca.pem"_s, u"-CAkey"_s, u"ca.key"_s,
         u"-CAcreateserial"_s, u"-out"_s, u"server.pem"_s, u"-days"_s, u"2"_s, u"-extfile"_s,
         u"server.ext"_s},
    };
    for (const auto& arguments : steps) {
        QProcess process;
        // The arguments use bare file names, so everything lands in dir and disappears with it.
        // The caller has to keep dir alive while the certificates are in use.
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(openssl, arguments);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            result.error = QString::fromLocal8Bit(process.readAll());
            return result;
        }
    }
    // The paths are filled in only after every step has succeeded.
    result.caFile = dir.filePath(u"ca.pem"_s);
    result.certFile = dir.filePath(u"server.pem"_s);
    result.keyFile = dir.filePath(u"server.key"_s);
    return result;
}

std::unique_ptr<QTcpSocket> connectFrom(quint16 port, const QString& from) {
    auto socket = std::make_unique<QTcpSocket>();
    // Binding before connecting sets the address the server sees as its peer, so one machine can
    // act as several clients, for example from 127.0.0.2. Null means the address could not be
    // bound; after a failed connect the socket is still returned, so the caller has to check its
    // state.
    if (!socket->bind(QHostAddress(from)))
        return nullptr;
    socket->connectToHost(QHostAddress(u"127.0.0.1"_s), port);
    socket->waitForConnected(10000);
    return socket;
}

QString dumped(const Json& json) {
    return QString::fromStdString(json.dump());
}

QString dumped(const std::optional<Json>& json) {
    return json ? dumped(*json) : u"(none)"_s;
}

QString keyText(const protocol::Bytes& key) {
    return QString::fromStdString(protocol::base64Encode(key));
}

} // namespace tessaly::test

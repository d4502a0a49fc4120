// The service's way from the raw bytes of a request to the sealed answer, as a connection takes
// it: Beast's parser with the service's limits, the framing check, the update files or the REST
// call (path segments, form, envelope, replay check), the handler's routing over a real SQLite
// store, and the sealing of its answer, which the client must be able to open. Steps run in the
// order HttpSession runs them, here without sockets or worker threads.
//
// The store is a fixture copied afresh for every input, so each input meets the same state: an
// owner with a vault holding one entry and a share password, and a second account. In the head
// of a request, {token}, {device}, {token2}, {device2}, {vault}, {entry} and {share} stand for the
// fixture's values. The first byte chooses what the rest is: the request's bytes as they come,
// or a head followed by a JSON body in clear, which is sealed here into the form a client sends.

#include "fuzz_support.h"

#include <protocol/json_text.h>
#include <service/domain/passwords.h>
#include <service/domain/vault_service.h>
#include <service/storage/sqlite_repository.h>
#include <service/transport/request_codec.h>
#include <service/transport/transport_context.h>
#include <service/transport/update_files.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

using namespace tessaly;
using namespace tessaly::service;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

constexpr std::int64_t now = 1'760'000'000'000;

class NoLiveChannels : public LivePublisher {
public:
    void publish(const LiveEvent&) override {}
    void closeVault(const std::string&) override {}
    void closeSession(const std::string&) override {}
    void catchUp(const std::string&, std::uint64_t) override {}
    void resyncAll() override {}
};

struct Fixture {
    fs::path root;
    fs::path templateStore;
    fs::path store;
    fs::path updates;
    std::map<std::string, std::string> values; // placeholder → value
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

VaultService::Limits relaxedLimits() {
    VaultService::Limits limits;
    limits.registrationsPerAddress = 1'000'000;
    return limits;
}

ApiReply call(VaultService& service, const std::string& method, std::vector<std::string> segments, Json body,
              const std::string& token, const std::string& device) {
    ApiRequest request;
    request.method = method;
    request.segments = std::move(segments);
    request.locale = "en";
    request.deviceHash = device;
    if (!token.empty())
        request.bearerToken = token;
    request.body = std::move(body);
    request.clientAddress = "192.0.2.1";
    ApiReply reply = service.handle(request);
    if (reply.text)
        reply.body = *protocol::parseJsonText(*reply.text);
    return reply;
}

void makeTemplate(Fixture& f) {
    auto repo = openSqliteRepository(f.templateStore);
    NoLiveChannels live;
    VaultService service(*repo, live, [] { return now; }, relaxedLimits());
    const std::string password = "correct horse battery";
    auto signUp = [&](const std::string& email, const std::string& device) {
        const ApiReply reply = call(service, "POST", {"auth", "register"},
                                    {{"email", email}, {"password", password}, {"passwordRepeat", password}}, "",
                                    device);
        fuzz::check(reply.status == 201, "the fixture's account is made");
        return reply.body.at("token").get<std::string>();
    };
    f.values["{device}"] = "device-owner";
    f.values["{token}"] = signUp("owner@example.org", f.values["{device}"]);
    f.values["{device2}"] = "device-other";
    f.values["{token2}"] = signUp("other@example.org", f.values["{device2}"]);
    const std::string& token = f.values["{token}"];
    const std::string& device = f.values["{device}"];

    ApiReply reply = call(service, "POST", {"vaults", "create"}, {{"name", "Mail"}, {"icon", "vpn_key"}, {"password", ""}},
                          token, device);
    fuzz::check(reply.status == 201, "the fixture's vault is made");
    f.values["{vault}"] = reply.body.at("id").get<std::string>();
    reply = call(service, "POST", {"vaults", f.values["{vault}"], "add"},
                 {{"name", "n"}, {"username", "u"}, {"password", "p"}, {"url", ""}, {"notes", ""}}, token, device);
    fuzz::check(reply.status == 201, "the fixture's entry is made");
    f.values["{entry}"] = reply.body.at("id").get<std::string>();
    reply = call(service, "PUT", {"vaults", f.values["{vault}"], "share"}, {{"share", true}}, token, device);
    fuzz::check(reply.status == 200, "the fixture's vault is shared");
    f.values["{share}"] = reply.body.at("code").at("value").get<std::string>();
}

// libFuzzer's timer signals can cut the copy short (EINTR): that is tried again, not reported
// as a finding of the service.
void freshStore(const Fixture& f) {
    for (int attempt = 1;; ++attempt) {
        std::error_code error;
        fs::remove_all(f.store, error);
        if (!error) {
            fs::copy(f.templateStore, f.store, fs::copy_options::recursive, error);
        }
        if (!error) {
            return;
        }
        if (error != std::errc::interrupted || attempt == 20) {
            throw fs::filesystem_error("cannot make a fresh store", f.templateStore, f.store, error);
        }
    }
}

std::string substituted(std::string head) {
    for (const auto& [name, value] : fixture().values) {
        for (std::size_t at = head.find(name); at != std::string::npos; at = head.find(name, at + value.size()))
            head.replace(at, name.size(), value);
    }
    return head;
}

// The request's bytes: as they come, or a head and a JSON text sealed into a form body.
std::string requestBytes(const std::uint8_t* data, std::size_t size) {
    const std::string_view rest = fuzz::textOf(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        const std::size_t headEnd = rest.find("\r\n\r\n");
        if (headEnd == std::string_view::npos)
            return substituted(std::string(rest));
        return substituted(std::string(rest.substr(0, headEnd))) + std::string(rest.substr(headEnd));
    }
    const std::size_t headEnd = rest.find("\r\n\r\n");
    const std::string head = substituted(std::string(rest.substr(0, headEnd)));
    const std::string_view plaintext = headEnd == std::string_view::npos ? std::string_view() : rest.substr(headEnd + 4);
    // Only an object can be sealed by a client; a plaintext that is none goes as it is sealed anyway.
    const Json envelope = fuzz::sealedEnvelope(plaintext, false);
    const std::string form = protocol::formEncode({{"ciphertext", envelope["ciphertext"].get<std::string>()},
                                                   {"iv", envelope["iv"].get<std::string>()},
                                                   {"tag", envelope["tag"].get<std::string>()}});
    return head + "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fixture& f = fixture();
    f.root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    f.root /= "tessaly-fuzz-service-" + std::to_string(::getpid());
    fs::remove_all(f.root);
    f.templateStore = f.root / "template";
    f.store = f.root / "store";
    f.updates = f.root / "updates";
    fs::create_directories(f.updates / "v2");
    std::ofstream(f.updates / "app-archive.json") << "{}";
    std::ofstream(f.updates / "v2" / "hashes.json") << "[]";
    std::ofstream(f.root / "outside.txt") << "not served";
    setAccountHashCost({1, 8, 1});
    makeTemplate(f);
    std::atexit([] { fs::remove_all(fixture().root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Fixture& f = fixture();
    const std::string bytes = requestBytes(data, size);
    const TransportLimits limits;

    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.bodyLimit);
    parser.header_limit(limits.headerLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_done() && used < bytes.size()) {
        used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (ec == http::error::need_more)
            break;
    }
    if (!parser.is_header_done() || !hasStrictFraming(parser.get()))
        return 0; // refused, or waiting for more bytes: no handler is involved
    if (ec || !parser.is_done())
        return 0;
    HttpRequest request = parser.release();
    const std::string_view target(request.target().data(), request.target().size());

    if (isUpdatesTarget(target)) {
        const fs::path root = fs::canonical(f.updates);
        if (const auto file = resolveUpdateFile(root, target)) {
            const fs::path inside = fs::relative(fs::canonical(*file), root);
            fuzz::check(!inside.empty() && *inside.begin() != "..", "an update file is inside the updates folder");
        }
        return 0;
    }
    if (boost::beast::websocket::is_upgrade(request))
        return 0; // the live channel's handshake is the WebSocket session's business

    ReplayGuard replay(std::chrono::seconds(300), 1024);
    auto decoded = decodeRequest(request, fuzz::transportKey(), "192.0.2.7", &replay);
    if (const auto* failure = std::get_if<TransportFailure>(&decoded)) {
        const int status = failureStatus(*failure);
        fuzz::check(status >= 400 && status < 600, "a refused request gets an error status");
        return 0;
    }
    const ApiRequest& api = std::get<ApiRequest>(decoded);

    freshStore(f);
    std::string sealed;
    int status = 0;
    {
        auto repo = openSqliteRepository(f.store);
        NoLiveChannels live;
        VaultService service(*repo, live, [] { return now; }, relaxedLimits());
        // The session answers 500 to an exception; no request may cause one with a healthy store.
        const ApiReply reply = service.handle(api);
        status = reply.status;
        sealed = sealedBody(fuzz::transportKey(), reply);
    }
    fuzz::check(status >= 200 && status < 600, "the handler answers with a status");
    const auto answer = protocol::parseJsonText(sealed);
    fuzz::check(answer && answer->is_object() && answer->contains("encrypted"), "the answer is an envelope");
    const Json opened = protocol::openReceivedForm(fuzz::transportKey(), answer->at("encrypted"));
    fuzz::check(opened.is_object(), "the client opens the answer to an object");
    return 0;
}

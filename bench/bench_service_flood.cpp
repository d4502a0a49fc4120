// tessaly-service under hostile load, on loopback: floods of idle connections (plain, and TLS that
// never says hello), live channels that never read, a registration flood, and many addresses
// guessing one account's password. For each it prints what was held and what refused, the
// latency of a normal client meanwhile and the service's resident memory before, during and
// after. Starts the service itself; build both in Release and run by hand: bench_service_flood --help
#include "service_load/figures.h"
#include "service_load/service_process.h"
#include "service_load/wire.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TESSALY_SERVICE_PATH
// This fallback serves a build that does not define the path itself; --service replaces either
// value at run time.
#define TESSALY_SERVICE_PATH "tessaly-service"
#endif

namespace {

using namespace tessaly::bench;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using tessaly::protocol::Bytes;

// The defaults are written out a second time in usageText, so a change here needs the same change
// there. An empty `scenarios` means that all of them run, and main may lower `connections` to fit
// the open-file limit before any scenario sees it.
struct Options {
    std::string service = TESSALY_SERVICE_PATH;
    std::size_t connections = 20000;
    std::size_t addresses = 2;
    std::size_t connectRate = 4000;
    std::size_t floodSeconds = 15;
    std::size_t channels = 20;
    std::size_t registrationClients = 16;
    std::size_t registrationSeconds = 10;
    std::size_t attackers = 40;
    std::size_t attackSeconds = 15;
    std::vector<std::string> scenarios;
};

// The scenario names listed here are plain strings that main passes to wanted(), so renaming one
// means changing both places.
const char* usageText = R"(usage: bench_service_flood [options] [scenario...]

Starts tessaly-service on 127.0.0.1 with its default budgets for each scenario and measures:
  connections    --connections idle connections from --addresses loopback addresses
                 (127.0.0.2, ...), opened at --rate per second, each sending a header line
                 every 5 s and never finishing it, held for --seconds
  tls            the same against the service over TLS, never sending a ClientHello
  channels       --channels live channels that never read, on a vault of 40 entries with notes
                 at their length limit, while the vault is renamed 100 times and gets 20 entries
  registrations  --registration-clients clients on one address registering for
                 --registration-seconds
  sign-in        --attackers addresses guessing one account's password for --attack-seconds,
                 while its owner signs in from their own device every second
With none named, all run. A normal client on 127.0.0.1 lists its vaults 20 times a second, each
time on a new connection as the app does, throughout; its latency and the service's resident
memory are printed per scenario.

Options (defaults in brackets):
  --service PATH              the service program [the one built with this benchmark]
  --connections N [20000]     --addresses N [2]     --rate N [4000]     --seconds N [15]
  --channels N [20]           --registration-clients N [16]   --registration-seconds N [10]
  --attackers N [40]          --attack-seconds N [15]
  --help                      this text
The bench itself needs a descriptor per connection: it raises its open-file limit to the hard
limit, and opens fewer connections than that allows.
)";

// An empty result means a message has already gone to stderr, and main then exits with 2. --help
// does not come back at all: it prints the text and exits with 0 from here.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    // Each numeric option is paired with a pointer to the field it sets, so a new one needs a
    // field, a row here and a line in the usage text. The pointers lead into the local `options`
    // and hold only until this function returns its copy.
    const std::vector<std::pair<std::string_view, std::size_t*>> counts{
        {"--connections", &options.connections},
        {"--addresses", &options.addresses},
        {"--rate", &options.connectRate},
        {"--seconds", &options.floodSeconds},
        {"--channels", &options.channels},
        {"--registration-clients", &options.registrationClients},
        {"--registration-seconds", &options.registrationSeconds},
        {"--attackers", &options.attackers},
        {"--attack-seconds", &options.attackSeconds}};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::cout << usageText;
            std::exit(0);
        }
        if (!arg.starts_with("--")) {
            options.scenarios.emplace_back(arg);
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "bench_service_flood: " << arg << " needs a value (see --help)\n";
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        if (arg == "--service") {
            options.service = std::string(value);
            continue;
        }
        // An unknown option is noticed only here, after its value has been taken, and shares the
        // message for a bad number.
        const auto it =
            std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == arg; });
        std::size_t number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        // from_chars takes plain digits and stops at the first other character, so the end pointer
        // has to be checked too: "15s" parses as 15 but leaves the "s" over and is refused. Zero
        // is refused because flood() divides by the rate and takes a remainder by the number of
        // addresses.
        if (it == counts.end() || ec != std::errc() || end != value.data() + value.size() || number == 0) {
            std::cerr << "bench_service_flood: bad option " << arg << " " << value << " (see --help)\n";
            return std::nullopt;
        }
        *it->second = number;
    }
    return options;
}

bool wanted(const Options& options, std::string_view scenario) {
    return options.scenarios.empty() ||
           std::find(options.scenarios.begin(), options.scenarios.end(), scenario) != options.scenarios.end();
}

// Both numbers are narrowed to one byte, so a caller has to keep them within 0 to 255.
net::ip::address loopback(unsigned third, unsigned fourth) {
    return net::ip::make_address_v4(net::ip::address_v4::bytes_type{127, 0, static_cast<unsigned char>(third),
                                                                    static_cast<unsigned char>(fourth)});
}

// The n-th of many loopback addresses past 127.0.0.1.
net::ip::address floodAddress(std::size_t n) {
    return loopback(static_cast<unsigned>(n / 250), static_cast<unsigned>(2 + n % 250));
}

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard one without privileges. The limit is read
    // again afterwards, so that the result is what is really in force even when the raise was
    // refused.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// ---- the service, the normal client and the memory --------------------------------------------

// One service for one scenario, with an account that the normal client lists.
struct Stage {
    // The order matters: the service is started with the same key that the clients seal with, and
    // its port is asked for only after the start. Constructing a Stage therefore already launches
    // the program, and whatever the arguments name, such as certificate files, has to exist by
    // then.
    explicit Stage(const Options& options, const std::vector<std::string>& arguments = {})
        : key(tessaly::protocol::randomBytes(tessaly::protocol::transportKeySize)),
          service(options.service, {}, false) {
        service.start(tessaly::protocol::base64Encode(key), arguments);
        wire.key = key;
        wire.deviceHash = randomHex(32);
        wire.endpoint = tcp::endpoint(net::ip::address_v4::loopback(), service.port());
    }

    Bytes key;
    ServiceProcess service;
    WireSettings wire; // the normal client's: 127.0.0.1 and a device of its own
    std::string password = "flood-bench " + randomHex(6);
};

// Sends one call on a connection of its own; status 0 when it failed.
net::awaitable<Reply> callOnce(const WireSettings& wire, http::verb verb, std::string target,
                               std::optional<Json> body, std::string token) {
    // `wire` is held by reference across the suspension, so the caller has to keep it alive until
    // the call is over; the other parameters live in the coroutine's own frame. Failures become a
    // status instead of an exception, which lets the floods count them and go on.
    HttpClient client(co_await net::this_coro::executor, wire);
    try {
        co_return co_await client.send(verb, std::move(target), std::move(body), std::move(token));
    } catch (const std::exception&) {
        co_return Reply{};
    }
}

// Gives an empty string when the answer cannot be opened or carries no token, so a failed sign-in
// shows up as an empty token and not as an exception. A caller that depends on the token has to
// test for that.
std::string tokenOf(const Bytes& key, const Reply& reply) {
    try {
        return openAnswer(key, reply.body).value("token", std::string());
    } catch (const std::exception&) {
        return {};
    }
}

// The normal client: lists the vaults twenty times a second, each time on a new connection (as
// the app does), on a thread of its own so that the flood's work in this process cannot hold it
// up. Each listing's time, from before connecting to the whole answer, goes to the phase it
// started in.
class NormalClient {
public:
    // The thread starts inside the initializer list and uses the other members at once. That works
    // because m_thread is declared last and members are initialized in the order of their
    // declaration; a member added below it would not be ready when run() begins.
    NormalClient(const WireSettings& wire, std::string token, bool tls)
        : m_wire(wire), m_token(std::move(token)), m_tls(tls), m_thread([this] { run(); }) {}
    // A std::thread that is destroyed while still joinable ends the program, so the destructor
    // joins as well, which also covers leaving a scenario by an exception.
    ~NormalClient() { stop(); }

    void phase(int phase) { m_phase = phase; }
    // The flag is looked at between listings, so the join waits for the listing under way and for
    // the rest of its 50 ms slot. A second call finds nothing to join and returns. The join is
    // also what makes m_samples and m_failures readable from the caller's thread.
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // After stop(): the times of one phase, and the failures in all.
    std::vector<double> times(int phase) const {
        std::vector<double> out;
        for (const auto& [p, ms] : m_samples)
            if (p == phase)
                out.push_back(ms);
        return out;
    }
    // A plain counter written by the client's thread, so it too may be read only after stop().
    std::size_t failures() const { return m_failures; }

private:
    void run() {
        net::io_context io(1);
        // run() returns once loop() has ended, since nothing else is left in this context; that is
        // how setting the stop flag ends the thread.
        net::co_spawn(io, loop(), net::detached);
        io.run();
    }
    net::awaitable<void> loop() {
        auto executor = co_await net::this_coro::executor;
        // One context serves all the listings, though each makes a new stream and handshake. No
        // verify mode is set, so the handshake accepts the self-signed certificate that
        // makeCertificate() produces.
        net::ssl::context tls(net::ssl::context::tls_client);
        net::steady_timer timer(executor);
        while (!m_stop) {
            const int phase = m_phase;
            const auto started = Clock::now();
            int status = 0;
            if (m_tls)
                status = co_await tlsListing(executor, tls);
            else
                status = co_await plainListing();
            // Only complete listings leave a time; a failure is just counted, whatever its phase.
            // The percentiles therefore say nothing about listings that failed, which is why
            // describe() also asks for zero failures before it calls the goal met.
            if (status == 200)
                m_samples.emplace_back(phase, toMs(Clock::now() - started));
            else
                ++m_failures;
            // The next start is set from this listing's start and not from its end, which keeps
            // the pace at twenty a second: after a 12 ms listing the wait is 38 ms. A listing of
            // 80 ms has overrun its slot, so the next one starts at once, and the missed start is
            // not made up.
            timer.expires_at(started + 50ms);
            boost::system::error_code ec;
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
    }
    net::awaitable<int> plainListing() {
        co_return (co_await callOnce(m_wire, http::verb::get, "/vaults", std::nullopt, m_token)).status;
    }
    net::awaitable<int> tlsListing(const net::any_io_executor& executor, net::ssl::context& tls) {
        try {
            beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
            // Set once, this deadline covers the connect, the handshake, the write and the read
            // together. A listing that takes longer than 10 s throws and ends up as status 0, a
            // failure, so a stalled service cannot hold up stop() for good.
            beast::get_lowest_layer(stream).expires_after(10s);
            co_await beast::get_lowest_layer(stream).async_connect(m_wire.endpoint, net::use_awaitable);
            co_await stream.async_handshake(net::ssl::stream_base::client, net::use_awaitable);
            http::request<http::empty_body> request(http::verb::get, "/vaults", 11);
            request.set(http::field::host, "127.0.0.1");
            request.set("X-User-Locale", m_wire.locale);
            request.set("X-Device-ID-HASH", m_wire.deviceHash);
            request.set(http::field::authorization, "Bearer " + m_token);
            co_await http::async_write(stream, request, net::use_awaitable);
            beast::flat_buffer buffer;
            http::response<http::string_body> response;
            co_await http::async_read(stream, buffer, response, net::use_awaitable);
            co_return static_cast<int>(response.result_int());
        } catch (const std::exception&) {
            co_return 0;
        }
    }

    // Kept by reference: the scenarios declare their Stage before the client's pointer, so the
    // client is destroyed, and its thread joined, before the settings go.
    const WireSettings& m_wire;
    const std::string m_token;
    const bool m_tls;
    std::atomic<int> m_phase{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::pair<int, double>> m_samples; // the client's thread only, until stop()
    std::size_t m_failures = 0;
    std::thread m_thread;
};

std::string describe(std::vector<double> times, const char* when) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %zu listings, p50 %.1f ms, p99 %.1f ms, max %.1f ms", when,
                  times.size(), percentile(times, 50), percentile(times, 99), percentile(times, 100));
    return text;
}

// The normal client's figures: quiet (phase 0) and under attack (the phases after it).
std::string describe(const NormalClient& client, const std::vector<const char*>& phases) {
    // Phase 0 always gets the label "quiet"; the first element of `phases` is there just to keep
    // the indexes equal to the phase numbers.
    std::string text = "normal client " + describe(client.times(0), "quiet");
    double worst = 0;
    for (std::size_t p = 1; p < phases.size(); ++p) {
        auto times = client.times(static_cast<int>(p));
        // The goal is judged on the worst phase and not on all times pooled: with a p99 of 12 ms
        // in phase 1 and 61 ms in phase 2, `worst` is 61 and the goal is missed, however many
        // quick listings phase 1 had.
        worst = std::max(worst, percentile(times, 99));
        text += "\n               " + describe(times, phases[p]);
    }
    char goal[120];
    std::snprintf(goal, sizeof goal, "\n               failed %zu; goal p99 <= 50 ms under attack: %s",
                  client.failures(), worst <= 50.0 && client.failures() == 0 ? "met" : "MISSED");
    return text + goal;
}

// The service's resident memory: before, the most while sampling, after.
struct Memory {
    double before = 0;
    double peak = 0;
    double after = 0;
    // Cleared by measured() to end sampleMemory(), which notices at its next look, up to 100 ms
    // later.
    bool sampling = false;
};

net::awaitable<void> sampleMemory(const ServiceProcess& service, Memory& memory) {
    net::steady_timer timer(co_await net::this_coro::executor);
    while (memory.sampling) {
        // The peak is the highest of samples 100 ms apart, so a shorter spike in between can go
        // unseen.
        memory.peak = std::max(memory.peak, service.residentMiB());
        timer.expires_after(100ms);
        co_await timer.async_wait(net::use_awaitable);
    }
}

std::string describe(const Memory& memory) {
    char text[120];
    std::snprintf(text, sizeof text, "service RSS before %.1f MiB, during at most %.1f MiB, after %.1f MiB",
                  memory.before, memory.peak, memory.after);
    return text;
}

net::awaitable<void> pause(Clock::duration duration) {
    net::steady_timer timer(co_await net::this_coro::executor, duration);
    co_await timer.async_wait(net::use_awaitable);
}

// Runs `work` for 0 .. count-1 at once and returns when every one has ended.
net::awaitable<void> together(std::size_t count, std::function<net::awaitable<void>(std::size_t)> work) {
    auto executor = co_await net::this_coro::executor;
    // A plain counter is enough, because the scenarios run their io_context on a single thread. It
    // is taken down only after work(i) has returned, so `work` has to report its failures by some
    // other way than throwing, as callOnce() does; otherwise the count would not reach zero.
    std::size_t running = count;
    // The timer serves as an event: it is set so far ahead that it does not expire, and the last
    // piece of work wakes the waiter by cancelling it. The spawned lambdas refer to this frame's
    // `work`, `running` and `done`, which stay alive because this coroutine does not return before
    // the last of them has finished.
    net::steady_timer done(executor, Clock::time_point::max());
    for (std::size_t i = 0; i < count; ++i) {
        net::co_spawn(
            executor,
            [&, i]() -> net::awaitable<void> {
                co_await work(i);
                if (--running == 0)
                    done.cancel();
            },
            net::detached);
    }
    boost::system::error_code ec;
    // Cancelling wakes only a wait that has already begun, so waiting with nothing left to run, as
    // with a count of 0, would not end.
    if (running != 0)
        co_await done.async_wait(net::redirect_error(net::use_awaitable, ec));
}

// One call over TLS on a connection of its own; status 0 when it failed.
net::awaitable<Reply> tlsCall(const WireSettings& wire, http::verb verb, std::string target,
                              std::optional<Json> body) {
    Reply reply;
    // The status is set only after the whole answer has been read, and any exception on the way
    // puts it to 0, the same convention as callOnce().
    try {
        net::ssl::context context(net::ssl::context::tls_client);
        beast::ssl_stream<beast::tcp_stream> stream(co_await net::this_coro::executor, context);
        co_await beast::get_lowest_layer(stream).async_connect(wire.endpoint, net::use_awaitable);
        co_await stream.async_handshake(net::ssl::stream_base::client, net::use_awaitable);
        http::request<http::string_body> request(verb, target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.set("X-Device-ID-HASH", wire.deviceHash);
        if (body) {
            request.set(http::field::content_type, "application/x-www-form-urlencoded");
            request.body() = sealedForm(wire.key, *body);
        }
        // Works out Content-Length from the body, so it has to come after the body has been set.
        request.prepare_payload();
        co_await http::async_write(stream, request, net::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        co_await http::async_read(stream, buffer, response, net::use_awaitable);
        reply.status = static_cast<int>(response.result_int());
        reply.body = std::move(response.body());
    } catch (const std::exception&) {
        reply.status = 0;
    }
    co_return reply;
}

// Registers the normal client's account and gives it a vault with a few entries to list.
net::awaitable<std::string> prepareNormalClient(Stage& stage, bool tls) {
    const Json account = credentials("normal@bench.example.test", stage.password, true);
    // Not `tls ? co_await ... : co_await ...`: GCC 12 destroys such a conditional's result twice.
    Reply registered;
    if (tls)
        registered = co_await tlsCall(stage.wire, http::verb::post, "/auth/register", account);
    else
        registered = co_await callOnce(stage.wire, http::verb::post, "/auth/register", account, {});
    const std::string token = tokenOf(stage.key, registered);
    // Without a token all the listings would fail and the figures would mean nothing, so the
    // scenario is given up here. The exception travels through the handler in measured() and out
    // of io.run() to main, which prints it and exits with 1.
    if (token.empty())
        throw std::runtime_error("the normal client could not register (status " +
                                 std::to_string(registered.status) + ")");
    if (tls)
        co_return token; // an empty listing serves as well
    Json vault = Json::object();
    vault["name"] = "Everyday";
    vault["icon"] = "vpn_key";
    vault["password"] = "";
    const Reply created = co_await callOnce(stage.wire, http::verb::post, "/vaults/create", vault, token);
    const std::string vaultId = openAnswer(stage.key, created.body).value("id", std::string());
    for (int i = 0; i < 5; ++i) {
        Json entry = Json::object();
        entry["name"] = "Site " + std::to_string(i);
        entry["username"] = "me@example.test";
        entry["password"] = randomHex(10);
        entry["url"] = "https://site" + std::to_string(i) + ".example.test";
        entry["notes"] = "%remove%";
        co_await callOnce(stage.wire, http::verb::post, "/vaults/" + vaultId + "/add", entry, token);
    }
    co_return token;
}

// Runs `body` with the memory sampler around it and the normal client alongside: five quiet
// seconds first, then phase 1 (the body may move it on).
template <typename Body>
void measured(net::io_context& io, Stage& stage, bool tls, std::unique_ptr<NormalClient>& client,
              Memory& memory, Body body) {
    // The coroutine refers to the parameters of this function, which works because io.run() below
    // does not return before it has ended. `client` stays null until the account is ready, so
    // `body` may use it but nothing earlier may.
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            const std::string token = co_await prepareNormalClient(stage, tls);
            // Read after the preparation, so that the account and its vault count towards the
            // baseline and not towards the flood.
            memory.before = stage.service.residentMiB();
            memory.peak = memory.before;
            memory.sampling = true;
            net::co_spawn(io, sampleMemory(stage.service, memory), net::detached);
            client = std::make_unique<NormalClient>(stage.wire, token, tls);
            co_await pause(5s);
            // At twenty listings a second, the five seconds before this give about 100 quiet
            // samples to compare with.
            client->phase(1);
            co_await body();
            // This join blocks the thread that runs `io`, so nothing else in this context moves
            // until the client's last listing is over. It comes before the long pause so that the
            // quiet time after the flood does not dilute the last phase.
            client->stop();
            memory.sampling = false;
            // The service gives a flood's memory back when it next looks, every 10 s.
            co_await pause(12s);
            memory.after = stage.service.residentMiB();
        },
        [](std::exception_ptr error) {
            // Rethrowing from the completion handler carries the exception out of io.run() into
            // the scenario's caller; with net::detached it would be lost and the scenario would go
            // on to print empty figures.
            if (error)
                std::rethrow_exception(error);
        });
    // Returns only when all the coroutines spawned on `io` have ended, the detached ones too, so
    // each scenario has to close its sockets and stop its loops before its body returns.
    io.run();
    io.restart();
}

// ---- connection floods ------------------------------------------------------------------------

struct FloodCounts {
    // Each attempt ends in one of notConnected, refusedAtOnce, droppedLater and heldAtEnd, except
    // that a connect completing after the flood is over is counted here alone. mostHeld is a
    // separate snapshot and not part of that sum.
    std::size_t attempted = 0;
    std::size_t notConnected = 0;
    std::size_t refusedAtOnce = 0; // reset by the service as it came, or within a second
    std::size_t droppedLater = 0;  // ended by the service later (the header deadline)
    std::size_t heldAtEnd = 0;
    std::size_t mostHeld = 0; // open for a second or more, at once
};

struct FloodSocket {
    explicit FloodSocket(const net::any_io_executor& executor) : socket(executor) {}
    tcp::socket socket;
    Clock::time_point connected;
    // Set by whichever side ends the connection first: floodConnection() when its read fails, or
    // flood() just before it closes the socket. The other then leaves the counts alone, and
    // trickle() stops at its next turn.
    bool ended = false;
};

// What the flood's connections share; a late connect may still come in after the flood is over.
struct FloodState {
    std::vector<std::shared_ptr<FloodSocket>> all;
    bool flooding = true;
};

// Counts, now and then, the connections that have stayed open for a second or more.
net::awaitable<void> countHeld(std::shared_ptr<FloodState> state, FloodCounts& counts) {
    net::steady_timer timer(co_await net::this_coro::executor);
    while (state->flooding) {
        const auto now = Clock::now();
        // The threshold of one second matches the limit for refusedAtOnce, so a connection that
        // the service is about to reset as it comes is not taken for a held one.
        const auto held = std::count_if(state->all.begin(), state->all.end(), [&](const auto& socket) {
            return !socket->ended && now - socket->connected >= 1s;
        });
        counts.mostHeld = std::max(counts.mostHeld, static_cast<std::size_t>(held));
        timer.expires_after(250ms);
        co_await timer.async_wait(net::use_awaitable);
    }
}

net::awaitable<void> trickle(std::shared_ptr<FloodSocket> flood, bool tls) {
    if (tls)
        co_return; // never a ClientHello
    net::steady_timer timer(co_await net::this_coro::executor);
    // The blank line that would end the request head is not sent at any time. The first write is
    // the request line and the host, and after that comes one more header line every 5 s:
    // X-Line-0, X-Line-1 and so on.
    std::string line = "GET /vaults HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int n = 0; !flood->ended; ++n) {
        boost::system::error_code ec;
        co_await net::async_write(flood->socket, net::buffer(line),
                                  net::redirect_error(net::use_awaitable, ec));
        if (ec)
            co_return;
        line = "X-Line-" + std::to_string(n) + ": and more\r\n";
        timer.expires_after(5s);
        co_await timer.async_wait(net::use_awaitable);
    }
}

net::awaitable<void> floodConnection(tcp::endpoint server, net::ip::address from, bool tls,
                                     FloodCounts& counts, std::shared_ptr<FloodState> state) {
    auto flood = std::make_shared<FloodSocket>(co_await net::this_coro::executor);
    boost::system::error_code ec;
    // Each step runs only if the one before it left `ec` clear, so a single test afterwards covers
    // open, bind and connect. Binding before connecting fixes the source address that the service
    // sees, and port 0 lets the system choose the port; each source address brings its own range
    // of ports, which is why a large flood is spread over several.
    flood->socket.open(tcp::v4(), ec);
    if (!ec)
        flood->socket.bind(tcp::endpoint(from, 0), ec);
    if (!ec)
        co_await flood->socket.async_connect(server, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
        // A reset that comes before the connection is seen as made fails the connect.
        ++(ec == net::error::connection_reset ? counts.refusedAtOnce : counts.notConnected);
        co_return;
    }
    // flood() has already closed everything in `all` by now and will not look again. A connection
    // added at this point would keep its read pending, and io.run() in measured() would not
    // return.
    if (!state->flooding) {
        flood->socket.close(ec);
        co_return;
    }
    // There is no suspension between adding the socket and stamping its time, so countHeld()
    // cannot meet an entry without a time.
    state->all.push_back(flood);
    flood->connected = Clock::now();
    net::co_spawn(co_await net::this_coro::executor, trickle(flood, tls), net::detached);
    char byte = 0;
    while (true) {
        // The pending read is how the end of the connection is noticed: it fails when the service
        // closes or resets it and also when flood() closes the socket. Bytes that the service
        // sends before closing are read and thrown away.
        co_await flood->socket.async_read_some(net::buffer(&byte, 1),
                                               net::redirect_error(net::use_awaitable, ec));
        if (ec)
            break;
    }
    if (!flood->ended) { // ended by the service, not by us
        flood->ended = true;
        ++(Clock::now() - flood->connected < 1s ? counts.refusedAtOnce : counts.droppedLater);
    }
}

// Opens the connections at the given rate and holds what the service lets it hold until the end;
// `allTried` is called once the last one has been tried.
net::awaitable<void> flood(const Options& options, tcp::endpoint server, bool tls, FloodCounts& counts,
                           std::function<void()> allTried) {
    auto executor = co_await net::this_coro::executor;
    auto state = std::make_shared<FloodState>();
    net::co_spawn(executor, countHeld(state, counts), net::detached);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < options.connections; ++i) {
        // The due time is counted from the start and not from the previous connection, so small
        // delays do not add up: at 4000 per second, connection 4000 is due after 1 s and the last
        // of 20000 just before 5 s. When the loop is late it goes on without suspending until it
        // has caught up.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(double(i) / double(options.connectRate)));
        if (Clock::now() < due)
            co_await pause(due - Clock::now());
        ++counts.attempted;
        net::co_spawn(executor,
                      floodConnection(server, floodAddress(i % options.addresses), tls, counts, state),
                      net::detached);
    }
    // Tried means spawned: some connects may still be under way when the caller is told.
    allTried();
    // Also counted from the start, so the flood's seconds include the opening: with the defaults
    // about 5 s of connecting and 10 s of holding. If the opening takes longer than that, there is
    // no holding time at all.
    const auto end = start + std::chrono::seconds(options.floodSeconds);
    if (Clock::now() < end)
        co_await pause(end - Clock::now());
    // Lowered before the sockets are closed, so that a connect completing from now on closes
    // itself and countHeld() ends.
    state->flooding = false;
    for (auto& socket : state->all) {
        if (socket->ended)
            continue;
        // Has to be set before the close: closing fails the pending read in floodConnection(),
        // which would otherwise count this connection as dropped by the service.
        socket->ended = true;
        ++counts.heldAtEnd;
        boost::system::error_code ec;
        socket->socket.close(ec);
    }
}

// A throwaway certificate for 127.0.0.1, made with the openssl command; empty when that fails.
std::filesystem::path makeCertificate(const std::filesystem::path& folder) {
    const auto key = folder / "key.pem";
    const auto cert = folder / "cert.pem";
    // -nodes leaves the private key unencrypted, so the service can load it without asking for a
    // passphrase. The command's own messages are thrown away, since runConnections() prints one of
    // its own when this fails.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0 ? folder : std::filesystem::path();
}

bool runConnections(const Options& options, bool tls) {
    std::filesystem::path certificates;
    std::vector<std::string> arguments;
    if (tls) {
        // mkdtemp() replaces the X characters in this string in place, so it has to be a writable
        // std::string, and afterwards it holds the name of the new folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-flood-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr || (certificates = makeCertificate(pattern)).empty()) {
            std::printf("tls          no certificate could be made (is the openssl command there?)\n");
            return false;
        }
        arguments = {"--tls-cert", (certificates / "cert.pem").string(), "--tls-key",
                     (certificates / "key.pem").string()};
    }
    net::io_context io(1);
    Stage stage(options, arguments);
    std::unique_ptr<NormalClient> client;
    Memory memory;
    FloodCounts counts;
    // `client` is still null when this lambda is made. It is dereferenced only when the last
    // connection has been tried, long after measured() has created the client; phase 2 then
    // separates the time of pouring in from the time of holding.
    measured(io, stage, tls, client, memory,
             [&]() { return flood(options, stage.wire.endpoint, tls, counts, [&] { client->phase(2); }); });
    if (tls)
        std::filesystem::remove_all(certificates);
    const char* name = tls ? "tls        " : "connections";
    std::printf("%s  %zu connections tried from %zu addresses at %zu/s, %s for %zu s\n", name,
                counts.attempted, options.addresses, options.connectRate,
                tls ? "none sending a ClientHello" : "each sending a header line every 5 s",
                options.floodSeconds);
    std::printf(
        "             held at most %zu at once; reset at once %zu; dropped later by the header deadline %zu; "
        "still held at the end %zu; not connected %zu\n",
        counts.mostHeld, counts.refusedAtOnce, counts.droppedLater, counts.heldAtEnd, counts.notConnected);
    std::printf("             %s\n             %s\n",
                describe(*client, {"quiet", "while connections pour in", "while they are held"}).c_str(),
                describe(memory).c_str());
    std::fflush(stdout);
    // The exit status depends on the normal client's failures alone; a missed p99 goal is printed
    // but does not fail the run.
    return client->failures() == 0;
}

// ---- live channels that never read ------------------------------------------------------------

// A channel whose client shakes hands and then reads no more: its socket's receive buffer is
// tiny, so the service's writes to it stall.
struct Laggard {
    explicit Laggard(const net::any_io_executor& executor) : socket(executor) {}
    tcp::socket socket;
    bool opened = false;
};

net::awaitable<void> openLaggard(Laggard& laggard, const WireSettings& wire, std::string vaultId,
                                 std::string token) {
    boost::system::error_code ec;
    laggard.socket.open(tcp::v4(), ec);
    // Has to come before the connect, because TCP settles how far the receive window can grow
    // during its handshake. The service's writes then stall after a few kilobytes instead of
    // vanishing into a large buffer.
    laggard.socket.set_option(net::socket_base::receive_buffer_size(4096), ec);
    co_await laggard.socket.async_connect(wire.endpoint, net::redirect_error(net::use_awaitable, ec));
    if (ec)
        co_return;
    // The upgrade is written by hand on a bare socket because a WebSocket library could read ahead
    // past the head. Only the 101 status of the answer is checked.
    const std::string request =
        "GET /vaults/" + tessaly::protocol::percentEncodeSegment(vaultId) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Authentication: Bearer " +
        token + "\r\nX-Device-Id-Hash: " + wire.deviceHash + "\r\n\r\n";
    co_await net::async_write(laggard.socket, net::buffer(request),
                              net::redirect_error(net::use_awaitable, ec));
    std::string head;
    // Byte by byte: not one byte of the frames after the head is taken.
    char byte = 0;
    while (!ec && !head.ends_with("\r\n\r\n")) {
        co_await net::async_read(laggard.socket, net::buffer(&byte, 1),
                                 net::redirect_error(net::use_awaitable, ec));
        // When the read fails, this appends the previous byte once more; that does no harm, since
        // the loop then ends and `opened` requires `ec` to be clear.
        head.push_back(byte);
    }
    laggard.opened = !ec && head.starts_with("HTTP/1.1 101");
}

// Reads what the service sent a laggard until the connection ends; the close code of a close
// frame among it, 0 when there was none, -1 when the connection is still open.
int closeCodeOf(Laggard& laggard) {
    std::string stream;
    boost::system::error_code ec;
    // Called after measured() has returned, when nobody runs the io_context any more, so the
    // reading is done here by polling. Without non-blocking mode a connection that is open but
    // silent would hang the bench.
    laggard.socket.non_blocking(true, ec);
    int code = 0;
    // Fifty empty polls of 10 ms each, about half a second in total, decide that the connection is
    // still open. The count is not reset when data comes, so it limits the whole wait and not each
    // gap.
    for (int idle = 0; idle < 50;) {
        char piece[65536];
        const std::size_t got = laggard.socket.read_some(net::buffer(piece), ec);
        if (ec == net::error::would_block) {
            ++idle;
            ::usleep(10000);
            continue;
        }
        // Any other error, the end of the stream included, means the connection is over, and the
        // last close code seen is the answer.
        if (ec)
            return code;
        stream.append(piece, got);
        while (stream.size() >= 2) {
            // Decodes WebSocket frames as a server sends them, without a mask. The low four bits
            // of the first byte are the opcode; a 7-bit length of 126 or 127 means that the real
            // one follows in 2 or 8 bytes, highest first. For example, the bytes 88 02 03 F5 are a
            // close frame with 2 bytes of payload, 0x03F5, which is code 1013.
            const auto opcode = static_cast<unsigned char>(stream[0]) & 0x0F;
            std::uint64_t length = static_cast<unsigned char>(stream[1]) & 0x7F;
            std::size_t at = 2;
            const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (stream.size() < at + extra)
                break;
            if (extra != 0) {
                length = 0;
                for (std::size_t i = 0; i < extra; ++i)
                    length = (length << 8) | static_cast<unsigned char>(stream[at + i]);
                at += extra;
            }
            // A frame that has not fully arrived stays in `stream` until the next read adds to it.
            // Whole frames are erased from the front, so the buffer always begins at a frame
            // boundary.
            if (stream.size() < at + length)
                break;
            if (opcode == 0x8 && length >= 2)
                code = (static_cast<unsigned char>(stream[at]) << 8) |
                       static_cast<unsigned char>(stream[at + 1]);
            stream.erase(0, at + length);
        }
    }
    return -1;
}

bool runChannels(const Options& options) {
    net::io_context io(1);
    Stage stage(options);
    std::unique_ptr<NormalClient> client;
    Memory memory;
    // These live outside the body because their sockets are still read after measured() has
    // returned. `io` is declared first and so destroyed last, after the sockets that were built on
    // it.
    std::vector<std::unique_ptr<Laggard>> laggards;
    std::size_t opened = 0;
    std::size_t readerEvents = 0;
    std::size_t changes = 0;
    std::size_t failedChanges = 0;
    double syncMiB = 0;
    // The vault is the laggards' owner's; the owner's other sign-ins make the changes.
    WireSettings owner = stage.wire;
    owner.deviceHash = randomHex(32);
    // Kept outside the body's frame, since the detached readAll() may still be using it when the
    // body returns.
    std::optional<LiveSession> reader;
    measured(io, stage, false, client, memory, [&]() -> net::awaitable<void> {
        auto executor = co_await net::this_coro::executor;
        const std::string email = "channels@bench.example.test";
        const std::string changer =
            tokenOf(stage.key, co_await callOnce(owner, http::verb::post, "/auth/register",
                                                 credentials(email, stage.password, true), {}));
        Json vault = Json::object();
        vault["name"] = "Long notes";
        vault["icon"] = "vpn_key";
        vault["password"] = "";
        const std::string vaultId =
            openAnswer(stage.key,
                       (co_await callOnce(owner, http::verb::post, "/vaults/create", vault, changer)).body)
                .value("id", std::string());
        const auto entry = [](std::size_t i) {
            Json body = Json::object();
            body["name"] = "Key " + std::to_string(i);
            body["username"] = "admin";
            body["password"] = randomHex(16);
            body["url"] = "%remove%";
            // Forty such entries hold 2.5 MiB of notes alone, far beyond what a laggard's
            // 4096-byte receive buffer takes in, so the sync sent at opening already stalls.
            body["notes"] = std::string(65536, 'n'); // at the limit
            return body;
        };
        for (std::size_t i = 0; i < 40; ++i)
            co_await callOnce(owner, http::verb::post, "/vaults/" + vaultId + "/add", entry(i), changer);
        // A sign-in may hold eight channels.
        std::vector<std::string> tokens;
        // The extra one makes room for the reader. For 20 channels the loop runs while i * 8 < 21
        // and signs in three times: laggards 0 to 7, 8 to 15 and 16 to 19 use one token each, and
        // the reader shares the last. For 24 channels there are four tokens and the reader has one
        // to itself.
        for (std::size_t i = 0; i * 8 < options.channels + 1; ++i)
            tokens.push_back(
                tokenOf(stage.key, co_await callOnce(owner, http::verb::post, "/auth/login",
                                                     credentials(email, stage.password, false), {})));
        // Overwrites the baseline that measured() took and the peak sampled since, so that filling
        // the vault is not counted as the cost of the channels.
        memory.before = stage.service.residentMiB();
        memory.peak = memory.before;
        for (std::size_t i = 0; i < options.channels; ++i) {
            laggards.push_back(std::make_unique<Laggard>(executor));
            co_await openLaggard(*laggards.back(), owner, vaultId, tokens[i / 8]);
            opened += laggards.back()->opened ? 1 : 0;
        }
        // The control of the experiment: a channel on the same vault that does read. Its first
        // frame gives the size of the sync, and readAll() then runs beside the changes, counting
        // one event at a time to be compared with the number of changes made.
        reader.emplace(executor, owner);
        co_await reader->open(vaultId, tokens.back());
        syncMiB = static_cast<double>(reader->frames().front().text.size()) / (1024.0 * 1024.0);
        net::co_spawn(executor, reader->readAll([&] { ++readerEvents; }), net::detached);
        for (std::size_t i = 0; i < 100; ++i) {
            Json rename = Json::object();
            // Counting from 1000 keeps the suffix at four digits, so all the names are different
            // but equally long.
            rename["name"] = std::string(190, 'r') + std::to_string(1000 + i); // 194 of the 200 allowed
            rename["icon"] = "vpn_key";
            rename["password"] = "";
            rename["remove_password"] = false;
            const Reply reply =
                co_await callOnce(owner, http::verb::patch, "/vaults/" + vaultId, rename, changer);
            // Only changes that the service confirmed are counted, since they are what the reader
            // should have heard of; a call that failed with status 0 goes to failedChanges.
            ++(reply.status == 200 ? changes : failedChanges);
        }
        for (std::size_t i = 0; i < 20; ++i) {
            const Reply reply = co_await callOnce(owner, http::verb::post, "/vaults/" + vaultId + "/add",
                                                  entry(40 + i), changer);
            ++(reply.status == 201 ? changes : failedChanges);
        }
        // The service's close deadline for a stalled channel, and then some.
        co_await pause(8s);
        // io.run() in measured() waits for the detached readAll() as well, so the reader has to be
        // closed before the body ends.
        reader->close();
    });
    std::size_t with1013 = 0;
    std::size_t dropped = 0;
    std::size_t stillOpen = 0;
    for (auto& laggard : laggards) {
        // A laggard that did not complete its upgrade has nothing to judge, so the three counts
        // add up to `opened`.
        if (!laggard->opened)
            continue;
        const int code = closeCodeOf(*laggard);
        ++(code == 1013 ? with1013 : code < 0 ? stillOpen : dropped);
    }
    std::printf(
        "channels     %zu that never read (%zu opened) on a vault of 40 entries with 65536-character notes "
        "(a %.1f MiB sync each), %zu changes (100 renames to 194 characters, 20 entries; %zu failed)\n",
        options.channels, opened, syncMiB, changes, failedChanges);
    std::printf("             closed by the service with 1013 %zu, dropped without a close frame %zu, still "
                "open %zu; "
                "a reader on the same vault got %zu of %zu events\n",
                with1013, dropped, stillOpen, readerEvents, changes);
    std::printf("             %s\n             %s\n",
                describe(*client, {"quiet", "while the channels fill"}).c_str(), describe(memory).c_str());
    std::fflush(stdout);
    // Passes when the reader heard of every confirmed change and no laggard was left open, that
    // is, when stalled channels were ended without costing the healthy one anything.
    return readerEvents == changes && stillOpen == 0;
}

// ---- registrations ----------------------------------------------------------------------------

bool runRegistrations(const Options& options) {
    net::io_context io(1);
    Stage stage(options);
    std::unique_ptr<NormalClient> client;
    Memory memory;
    std::size_t created = 0;
    std::size_t refused = 0;
    std::size_t other = 0;
    WireSettings flooder = stage.wire;
    flooder.source = floodAddress(0);
    measured(io, stage, false, client, memory, [&]() -> net::awaitable<void> {
        const auto end = Clock::now() + std::chrono::seconds(options.registrationSeconds);
        // Shared by all the clients without a lock, as they run on one thread. Each attempt takes
        // a new number before it suspends, so no two register the same address and a refusal is
        // not due to a duplicate.
        std::size_t next = 0;
        co_await together(options.registrationClients, [&](std::size_t) -> net::awaitable<void> {
            // The time is checked only between calls, so the last ones may finish a little after
            // the end.
            while (Clock::now() < end) {
                const Json account = credentials("flood" + std::to_string(next++) + "@bench.example.test",
                                                 stage.password, true);
                const Reply reply =
                    co_await callOnce(flooder, http::verb::post, "/auth/register", account, {});
                ++(reply.status == 201 ? created : reply.status == 429 ? refused : other);
            }
        });
    });
    std::printf(
        "registrations %zu clients on one address for %zu s: created %zu, refused with 429 %zu, other %zu\n",
        options.registrationClients, options.registrationSeconds, created, refused, other);
    std::printf("             %s\n             %s\n",
                describe(*client, {"quiet", "during the flood"}).c_str(), describe(memory).c_str());
    std::fflush(stdout);
    // Being refused with 429 is an expected outcome here; any other status, a failed connection
    // (0) included, fails the scenario.
    return other == 0;
}

// ---- guessing one account's password ----------------------------------------------------------

bool runSignIn(const Options& options) {
    net::io_context io(1);
    Stage stage(options);
    std::unique_ptr<NormalClient> client;
    Memory memory;
    std::size_t checked = 0; // answered 401: the password was tried
    std::size_t refused = 0; // answered 429
    std::size_t other = 0;
    std::vector<int> owner;
    int newDevice = 0;
    WireSettings ownDevice = stage.wire; // the owner's address and device
    // Gives the owner a device different from the normal client's, whose settings were copied.
    ownDevice.deviceHash = randomHex(32);
    const std::string email = "target@bench.example.test";
    measured(io, stage, false, client, memory, [&]() -> net::awaitable<void> {
        co_await callOnce(ownDevice, http::verb::post, "/auth/register",
                          credentials(email, stage.password, true), {});
        const auto end = Clock::now() + std::chrono::seconds(options.attackSeconds);
        // Copied from the normal client's settings for the key and the endpoint; the source
        // address and the device are then made different for each attacker.
        std::vector<WireSettings> attackers(options.attackers, stage.wire);
        for (std::size_t a = 0; a < options.attackers; ++a) {
            attackers[a].source = floodAddress(a);
            attackers[a].deviceHash = randomHex(32);
        }
        // The attackers, each from an address of its own, and the owner beside them.
        co_await together(options.attackers + 1, [&](std::size_t a) -> net::awaitable<void> {
            // The index past the last attacker stands for the owner, so together() waits for both
            // sides with a single count.
            if (a == options.attackers) {
                while (Clock::now() < end) {
                    // Pausing first means that the owner's first sign-in meets an attack already a
                    // second old. The end is tested before the pause, so the last sign-in may come
                    // shortly after it.
                    co_await pause(1s);
                    const Reply reply = co_await callOnce(ownDevice, http::verb::post, "/auth/login",
                                                          credentials(email, stage.password, false), {});
                    owner.push_back(reply.status);
                }
                co_return;
            }
            // All the attackers go through the same list, "guess 0", "guess 1" and so on. None of
            // these can match, because the real password begins with "flood-bench", so a 401 shows
            // that the guess was checked.
            for (std::size_t guess = 0; Clock::now() < end; ++guess) {
                const Reply reply =
                    co_await callOnce(attackers[a], http::verb::post, "/auth/login",
                                      credentials(email, "guess " + std::to_string(guess), false), {});
                ++(reply.status == 401 ? checked : reply.status == 429 ? refused : other);
            }
        });
        // Signs in right after the attack from the owner's address but with an unknown device
        // hash. Its status is printed and has no part in the verdict.
        WireSettings laptop = ownDevice;
        laptop.deviceHash = randomHex(32);
        const Reply fromLaptop = co_await callOnce(laptop, http::verb::post, "/auth/login",
                                                   credentials(email, stage.password, false), {});
        newDevice = fromLaptop.status;
    });
    const auto signedIn = static_cast<std::size_t>(std::count(owner.begin(), owner.end(), 200));
    std::printf(
        "sign-in      %zu addresses guessing one account's password for %zu s: tried %zu, refused with 429 "
        "%zu, other %zu\n",
        options.attackers, options.attackSeconds, checked, refused, other);
    std::printf(
        "             the owner, from their address and device, once a second: signed in %zu of %zu; a new "
        "device of theirs at the end: status %d\n",
        signedIn, owner.size(), newDevice);
    std::printf("             %s\n             %s\n",
                describe(*client, {"quiet", "during the attack"}).c_str(), describe(memory).c_str());
    std::fflush(stdout);
    // The owner must have got in every time. The test for an empty list is needed because zero
    // successes out of zero tries would otherwise pass.
    return signedIn == owner.size() && !owner.empty();
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options)
        return 2;
    const std::size_t descriptors = raiseDescriptorLimit();
    Options adjusted = *options;
    // 256 descriptors are set aside for everything other than the flood's connections. With a
    // limit of 4096 the default of 20000 comes down to 3840; at a limit of 512 or less, 256
    // connections are still tried.
    if (adjusted.connections + 256 > descriptors) {
        adjusted.connections = descriptors > 512 ? descriptors - 256 : 256;
        std::printf("the open-file limit (%zu) allows %zu flood connections\n", descriptors,
                    adjusted.connections);
    }
    std::printf("service      %s, each scenario on a fresh one; load average %s\n", adjusted.service.c_str(),
                loadAverage().c_str());
    bool ok = true;
    try {
        // The scenario is called to the left of `&& ok`, so it runs even when an earlier one has
        // failed; the other way round, the first failure would skip all the rest. An exception, by
        // contrast, ends the whole run.
        if (wanted(adjusted, "connections"))
            ok = runConnections(adjusted, false) && ok;
        if (wanted(adjusted, "tls"))
            ok = runConnections(adjusted, true) && ok;
        if (wanted(adjusted, "channels"))
            ok = runChannels(adjusted) && ok;
        if (wanted(adjusted, "registrations"))
            ok = runRegistrations(adjusted) && ok;
        if (wanted(adjusted, "sign-in"))
            ok = runSignIn(adjusted) && ok;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_service_flood: %s\n", e.what());
        return 1;
    }
    // Exit codes: 0 when all the scenarios that ran passed, 1 for a failed one or an exception, 2
    // for bad options.
    return ok ? 0 : 1;
}

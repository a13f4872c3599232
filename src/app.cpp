#include "app.hpp"

#include "http_client.hpp"
#include "manuals.hpp"
#include "mdns.hpp"
#include "platform.hpp"
#include "ssdp.hpp"
#include "sweep.hpp"
#include "troubleshoot.hpp"
#include "web_content.hpp"
#include "wsd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace qm {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- command line ----------------------------------------------------------

namespace {

constexpr std::string_view usageText = "Usage of quillmap:\n"
                                       "  -no-browser\n"
                                       "    \tdo not open the browser\n"
                                       "  -port int\n"
                                       "    \tpreferred local port (default 47615)\n";

std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

std::optional<long long> parseInt(std::string_view v) {
    long long n = 0;
    const char* end = v.data() + v.size();
    const char* begin = v.data();
    if (begin != end && *begin == '+') ++begin;
    auto r = std::from_chars(begin, end, n);
    if (r.ec != std::errc() || r.ptr != end || begin == end) return std::nullopt;
    return n;
}

OptionsExit malformed(const std::string& why) { return {2, why + "\n" + std::string(usageText)}; }

} // namespace

std::variant<Options, OptionsExit> parseOptions(int argc, const char* const* argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            if (i + 1 < argc) return malformed("unexpected argument: " + std::string(argv[i + 1]));
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') return malformed("unexpected argument: " + std::string(arg));
        arg.remove_prefix(arg[1] == '-' ? 2 : 1);
        std::string_view name = arg, value;
        const bool hasValue = arg.find('=') != std::string_view::npos;
        if (hasValue) {
            name = arg.substr(0, arg.find('='));
            value = arg.substr(arg.find('=') + 1);
        }
        if (name.empty() || name[0] == '-' || name[0] == '=') return malformed("bad flag syntax: " + std::string(argv[i]));
        if (name == "h" || name == "help") return OptionsExit{0, std::string(usageText)};
        if (name == "no-browser") {
            auto b = hasValue ? parseBool(value) : std::optional<bool>(true);
            if (!b) return malformed("invalid boolean value for -no-browser: " + std::string(value));
            o.noBrowser = *b;
        } else if (name == "port") {
            if (!hasValue) {
                if (i + 1 >= argc) return malformed("flag needs an argument: -port");
                value = argv[++i];
            }
            auto n = parseInt(value);
            if (!n) return malformed("invalid value for -port: " + std::string(value));
            o.port = *n;
        } else {
            return malformed("flag provided but not defined: -" + std::string(name));
        }
    }
    return o;
}

// ---- application object ----------------------------------------------------

app::app(asio::io_context& io, std::string token, Store& store, std::string instancePath, ScanMethods scans)
    : io(io), token(std::move(token)), store(store), instancePath(std::move(instancePath)), scans(std::move(scans)),
      lastPing(std::chrono::steady_clock::now()) {}

void app::ping() {
    std::lock_guard lk(pingMu);
    lastPing = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::duration app::sinceLastPing() {
    std::lock_guard lk(pingMu);
    return std::chrono::steady_clock::now() - lastPing;
}

// ---- scan cycle ------------------------------------------------------------

namespace {

// Marks the scan running with a fresh signal; false when one already runs.
std::optional<CancelSignal> beginScan(scanState& s) {
    std::lock_guard lk(s.mu);
    if (s.running) return std::nullopt;
    CancelSignal sig;
    s.running = true;
    s.cancel = sig;
    s.started = std::chrono::system_clock::now();
    s.phase = "Listening for devices";
    s.done = 0;
    s.total = 0;
    return sig;
}

void endScan(scanState& s) {
    std::lock_guard lk(s.mu);
    s.running = false;
    s.phase.clear();
    s.finished = std::chrono::system_clock::now();
    if (s.cancel) s.cancel->cancel(); // releases the signal; harmless when already set
}

void setPhase(scanState& s, std::string_view phase) {
    std::lock_guard lk(s.mu);
    s.phase = phase;
}

asio::awaitable<void> runScan(app& a, const CancelSignal& sig, bool deep) {
    using namespace asio::experimental::awaitable_operators;
    const auto& m = a.scans;
    co_await (m.mdns(sig, a.store) && m.wsd(sig, a.store) && m.ssdp(sig, a.store));
    if (deep && !sig.cancelled()) {
        setPhase(a.scan, "Checking every address");
        co_await m.sweep(sig, a.store, [&s = a.scan](int done, int total) {
            std::lock_guard lk(s.mu);
            s.done = done;
            s.total = total;
        });
    } else {
        co_await m.arp(a.store);
    }
}

} // namespace

ScanMethods discoveryMethods() {
    // Overloads make the plain names ambiguous; these pick the ones a scan runs.
    return {
        [](const CancelSignal& sig, Store& s) { return mdnsScan(sig, s); },
        [](const CancelSignal& sig, Store& s) { return wsdScan(sig, s); },
        [](const CancelSignal& sig, Store& s) { return ssdpScan(sig, s); },
        [](const CancelSignal& sig, Store& s, Progress p) { return sweepScan(sig, s, std::move(p)); },
        [](Store& s) { return readARP(s); },
    };
}

asio::awaitable<void> startScan(app& a, bool deep) {
    auto sig = beginScan(a.scan);
    if (!sig) co_return;
    try {
        co_await runScan(a, *sig, deep);
    } catch (const std::exception&) {
        // A scan never reports failures; the record must still end idle.
    }
    endScan(a.scan);
}

void spawnScan(app& a, bool deep) { asio::co_spawn(asio::make_strand(a.io), startScan(a, deep), asio::detached); }

// ---- access guard ----------------------------------------------------------

namespace {

// Splits "host:port" the way URL authorities are split: "[v6]:port" keeps
// the brackets out of the host; a missing port, or stray colons or brackets,
// is a failure.
std::optional<std::string_view> hostOfHostPort(std::string_view hp) {
    const auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        const auto end = hp.find(']');
        if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
    if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
    return host;
}

bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

bool hostOK(std::string_view host) {
    auto name = hostOfHostPort(host);
    return name && (*name == "127.0.0.1" || *name == "localhost");
}

Handler guard(const app& a, Handler h) {
    return [&a, h = std::move(h)](Request& req) -> asio::awaitable<Response> {
        if (!hostOK(req.header("Host")) || !sameSecret(req.header("X-Token"), a.token))
            co_return textError(http::status::forbidden, "forbidden");
        co_return co_await h(req);
    };
}

// ---- JSON answers ----------------------------------------------------------

Response writeJSON(JsonOut&& out) {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = out.take();
    res.body() += '\n';
    return res;
}

Response okJSON() {
    JsonOut out;
    out.beginObject().member("ok", true).endObject();
    return writeJSON(std::move(out));
}

std::string stateJSON(app& a) {
    JsonOut out;
    out.reserve(64 * 1024);
    out.beginObject();
    out.key("computer");
    writeJson(out, computerInfo());
    out.key("devices").beginArray();
    for (const auto& d : a.store.List()) writeJson(out, d);
    out.endArray();
    out.key("scan").beginObject();
    {
        std::lock_guard lk(a.scan.mu);
        out.member("done", a.scan.done);
        if (a.scan.finished != std::chrono::system_clock::time_point{})
            out.member("finished", rfc3339Seconds(a.scan.finished));
        out.member("phase", a.scan.phase).member("running", a.scan.running).member("total", a.scan.total);
    }
    out.endObject();
    out.member("version", programVersion);
    out.endObject();
    return out.take();
}

// ---- routes ----------------------------------------------------------------

namespace {

// Ends the process at once: scans and requests in flight simply stop.
[[noreturn]] void endProcess(const std::string& instancePath) {
    std::error_code ec;
    fs::remove(instancePath, ec);
    std::fflush(stdout);
    std::_Exit(0);
}

// The answer to a quit request goes out before the process ends.
asio::awaitable<void> quitSoon(std::string instancePath) {
    co_await sleepFor(300ms);
    endProcess(instancePath);
}

Response pageAnswer() {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' "
            "data:; frame-ancestors 'none'");
    std::string page(web_index_html);
    constexpr std::string_view placeholder = "{{VERSION}}";
    for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at))
        page.replace(at, placeholder.size(), programVersion);
    res.body() = std::move(page);
    return res;
}

Response imageAnswer(std::string_view bytes) {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "image/png");
    res.set(http::field::cache_control, "max-age=86400");
    res.body() = std::string(bytes);
    return res;
}

template <typename F>
Handler plain(F f) {
    return [f = std::move(f)](Request& req) -> asio::awaitable<Response> { co_return f(req); };
}

// The connection check of one address, limited to 10 seconds and ended early
// when the browser drops the request. Reads the store; changes nothing.
asio::awaitable<Response> checkAnswer(app& a, Request& req) {
    const auto addr = parseCheckAddress(req.query("ip"));
    if (!addr) co_return textError(http::status::bad_request, "bad address");
    std::optional<Device> known;
    for (auto& d : a.store.List())
        if (d.IP == addr->to_string()) known = std::move(d);
    const auto sig = CancelSignal::withDeadline(co_await asio::this_coro::executor, checkDeadline, &req.ended);
    const auto result = co_await checkDevice(sig, *addr, std::move(known));
    sig.cancel(); // releases the deadline's timer
    JsonOut out;
    writeJson(out, result);
    co_return writeJSON(std::move(out));
}

} // namespace

Router routes(app& a) {
    Router r;
    r.handle("GET /{$}", plain([](Request&) { return pageAnswer(); }));
    r.handle("GET /logo.png", plain([](Request&) { return imageAnswer(web_logo_png); }));
    r.handle("GET /favicon.png", plain([](Request&) { return imageAnswer(web_favicon_png); }));
    r.handle("GET /hello", plain([](Request&) {
                 Response res{http::status::ok, 11};
                 res.set(http::field::content_type, "text/plain; charset=utf-8");
                 res.body() = "ok";
                 return res;
             }));
    r.handle("POST /api/ping", guard(a, plain([&a](Request&) {
                                          a.ping();
                                          return okJSON();
                                      })));
    r.handle("POST /api/quit", guard(a, plain([&a](Request&) {
                                          asio::co_spawn(a.io, quitSoon(a.instancePath), asio::detached);
                                          return okJSON();
                                      })));
    r.handle("GET /api/state", guard(a, plain([&a](Request&) {
                                          a.ping();
                                          Response res = writeJSON(JsonOut());
                                          res.body() = stateJSON(a) + "\n";
                                          return res;
                                      })));
    r.handle("POST /api/scan", guard(a, plain([&a](Request& req) {
                                          spawnScan(a, req.query("deep") == "1");
                                          return okJSON();
                                      })));
    r.handle("POST /api/stop", guard(a, plain([&a](Request&) {
                                          std::lock_guard lk(a.scan.mu);
                                          if (a.scan.cancel) a.scan.cancel->cancel();
                                          return okJSON();
                                      })));
    r.handle("POST /api/check", guard(a, [&a](Request& req) { return checkAnswer(a, req); }));
    r.handle("POST /api/open", guard(a, plain([](Request& req) {
                                          const auto u = req.query("u");
                                          if (!u.starts_with("http://") && !u.starts_with("https://"))
                                              return textError(http::status::bad_request, "bad link");
                                          openURL(u);
                                          return okJSON();
                                      })));
    return r;
}

// ---- start-up --------------------------------------------------------------

std::string newToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 0xF];
    }
    return t;
}

std::string instanceText(std::string_view pageURL) { return "{\"URL\":\"" + std::string(pageURL) + "\"}"; }

namespace {

std::optional<std::string> readInstanceURL(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    auto* url = v.as_object().if_contains("URL");
    if (!url || !url->is_string() || url->as_string().empty()) return std::nullopt;
    return std::string(url->as_string());
}

// GET <base>/hello within one second, straight to the address (no proxy).
// True when a copy answers with status 200.
asio::awaitable<bool> helloAnswers(std::string helloURL) {
    HttpOptions opts;
    opts.timeout = 1s;
    opts.bodyLimit = 64;
    auto res = co_await httpGet(std::move(helloURL), opts, nullptr);
    co_return res && res->status == 200;
}

// Hands the user over to a copy that already serves; true when it did.
bool handedOver(const fs::path& instanceFile) {
    auto url = readInstanceURL(instanceFile);
    if (!url) return false;
    const auto hello = url->substr(0, url->find('#')) + "hello";
    asio::io_context io;
    bool answered = false;
    asio::co_spawn(io, helloAnswers(hello), [&](std::exception_ptr e, bool ok) { answered = !e && ok; });
    io.run();
    if (answered) openURL(*url);
    return answered;
}

std::optional<tcp::acceptor> openListener(asio::io_context& io, long long port, std::string& error) {
    const auto tryPort = [&](unsigned short p) -> std::optional<tcp::acceptor> {
        tcp::acceptor acc(io);
        boost::system::error_code ec;
        acc.open(tcp::v4(), ec);
        // A restart right after a quit gets the same port, and with it the
        // page's origin and its stored theme.
        if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc.bind({asio::ip::address_v4::loopback(), p}, ec);
        if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = ec.message();
            return std::nullopt;
        }
        return acc;
    };
    if (port >= 0 && port <= 65535)
        if (auto acc = tryPort(static_cast<unsigned short>(port))) return acc;
    return tryPort(0);
}

void writeInstanceFile(const fs::path& dir, const fs::path& file, const std::string& pageURL) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Written beside and renamed over, so a reader never sees half a file,
    // and owner-only before any content goes in.
    const auto tmp = fs::path(file).concat(".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
        out << instanceText(pageURL);
        if (!out.flush()) return;
    }
    fs::rename(tmp, file, ec);
    if (ec) fs::remove(tmp, ec);
}

void logError(const std::string& message) {
    const auto now = std::time(nullptr);
    const auto lt = localTime(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &lt.tm);
    std::cerr << stamp << ' ' << message << std::endl;
}

asio::awaitable<void> watchdog(app& a) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(5s);
        co_await tick.async_wait(asio::use_awaitable);
        if (a.sinceLastPing() > 90s) endProcess(a.instancePath);
    }
}

} // namespace

int runProgram(int argc, const char* const* argv) {
    auto parsed = parseOptions(argc, argv);
    if (auto* exit = std::get_if<OptionsExit>(&parsed)) {
        (exit->status == 0 ? std::cout : std::cerr) << exit->text;
        return exit->status;
    }
    const auto opts = std::get<Options>(parsed);

    const fs::path dir = dataDir();
    const fs::path instanceFile = dir / "instance.json";
    if (handedOver(instanceFile)) return 0;

    raiseDescriptorLimit();
    ignoreBrokenPipe();
    const auto token = newToken();
    auto store = NewStore();
    asio::io_context io;
    app a(io, token, *store, instanceFile.string(), discoveryMethods());

    std::string error;
    auto acceptor = openListener(io, opts.port, error);
    if (!acceptor) {
        logError("cannot listen on the loopback address: " + error);
        return 1;
    }
    const auto ep = acceptor->local_endpoint();
    const auto pageURL = "http://" + ep.address().to_string() + ":" + std::to_string(ep.port()) + "/#" + token;
    writeInstanceFile(dir, instanceFile, pageURL);

    const auto router = routes(a);
    asio::co_spawn(io, watchdog(a), asio::detached);
    std::cout << "Tarrowin Quillmap " << programVersion << " running at " << pageURL << std::endl;
    if (!opts.noBrowser) openURL(pageURL);
    spawnScan(a, false);

    asio::co_spawn(io, serve(*acceptor, router), [&](std::exception_ptr) { io.stop(); });
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    std::error_code ec;
    fs::remove(instanceFile, ec);
    return 0;
}

} // namespace qm

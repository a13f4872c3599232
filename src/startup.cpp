#include "startup.hpp"

#include "app/app.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "http/http_client.hpp"
#include "manuals/manuals.hpp"
#include "platform/data_dir.hpp"
#include "platform/platform.hpp"
#include "routes/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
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

// ---- start-up --------------------------------------------------------------

std::string newToken() {
    unsigned char bytes[16];
    if (!secureRandom(bytes)) throw std::runtime_error("no secure random source");
    return hexText(bytes);
}

std::string startupLine(std::string_view pageURL) {
    return "Tarrowin Quillmap " + std::string(programVersion) + " running at " + std::string(pageURL);
}

std::string instanceText(std::string_view pageURL) { return "{\"URL\":\"" + std::string(pageURL) + "\"}"; }

std::optional<std::string> readInstanceURL(const fs::path& file) {
    const auto text = readWholeFile(file);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    auto* url = v.as_object().if_contains("URL");
    if (!url || !url->is_string() || url->as_string().empty()) return std::nullopt;
    return std::string(url->as_string());
}

namespace {

// GET <base>/hello within one second, straight to the address (no proxy).
// True when a copy answers with status 200.
asio::awaitable<bool> helloAnswers(std::string helloURL) {
    HttpOptions opts;
    opts.timeout = 1s;
    opts.bodyLimit = 64;
    auto res = co_await httpGet(std::move(helloURL), opts, nullptr);
    co_return res && res->status == 200;
}

// The page address of a copy that already serves, from the instance file.
std::optional<std::string> runningCopy(const fs::path& instanceFile) {
    auto url = readInstanceURL(instanceFile);
    if (!url) return std::nullopt;
    const auto hello = url->substr(0, url->find('#')) + "hello";
    asio::io_context io;
    bool answered = false;
    asio::co_spawn(io, helloAnswers(hello), [&](std::exception_ptr e, bool ok) { answered = !e && ok; });
    io.run();
    if (!answered) return std::nullopt;
    return url;
}

// Hands the user over to a copy that already serves; true when it did. The
// browser opens on its page whatever the options say; with -no-browser the
// copy's start-up line is printed as well, since that user opens the
// address by hand.
bool handedOver(const fs::path& instanceFile, const Options& opts) {
    const auto url = runningCopy(instanceFile);
    if (!url) return false;
    openURL(*url);
    if (opts.noBrowser) std::cout << startupLine(*url) << std::endl;
    return true;
}

std::optional<tcp::acceptor> openListener(asio::io_context& io, long long port, std::string& error) {
    const auto tryPort = [&](unsigned short p) -> std::optional<tcp::acceptor> {
        tcp::acceptor acc(io);
        boost::system::error_code ec;
        acc.open(tcp::v4(), ec);
        if (!ec) ec = setListenerAddressUse(acc);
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

// While the watch is on the program lives without pings: a browser may
// freeze a background tab. Turning it off pings, so the count starts then.
asio::awaitable<void> watchdog(app& a) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(5s);
        co_await tick.async_wait(asio::use_awaitable);
        if (a.sinceLastPing() > 90s && !watching(a)) endProcess(a.instancePath);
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
    if (handedOver(instanceFile, opts)) return 0;

    setAllocatorHabits();
    raiseDescriptorLimit();
    ignoreBrokenPipe();
    const auto token = newToken();
    auto store = NewStore();
    auto lib = OpenLibrary();
    asio::io_context io;
    app a(io, token, *store, *lib, instanceFile, discoveryMethods());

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
    std::cout << startupLine(pageURL) << std::endl;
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

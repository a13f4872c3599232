// Sends any bytes to the web server as one client connection and reads every
// answer: the server's own connection loop (header deadline, limits, bodies
// read whole or streamed, pipelining), the program's route table, the access
// guard and the handlers behind it, over an AF_UNIX socket pair, so nothing
// touches a network. Every input starts from a fresh device store, a library
// that holds one stored manual (storedManual) and a fresh application object;
// the scans are stand-ins that send nothing.
//
// Checks: the connection ends once the client has sent everything and shut
// its side; the first answer, if any, is an HTTP/1.1 status line; and input
// that does not carry the token changes nothing that the guard protects (the
// library's record and files stay as they were, no scan runs).
//
// Input that carries the token (testToken) reaches the handlers: the corpus
// holds real requests of the page and of curl, captured in a lab by
// capture_corpus.py with the token and a manual's id replaced by these. The
// check route knocks, the update route looks a name up and the open routes
// start a child, so this runs only inside a network namespace of its own with
// nothing but loopback (`unshare -n`), and with no xdg-open on its search path.

#include "async/tasks.hpp"
#include "platform/platform.hpp"
#include "routes/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace qm;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view testToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view storedManual = "0123456789ab4def";

fs::path dataFolder;
std::string libraryText; // "library.json" with the stored manual

std::string storedLibrary() {
    Manual m;
    m.ID = storedManual;
    m.Title = "Manual";
    m.Scope = "model";
    m.Maker = "Acme";
    m.File = std::string(storedManual) + ".pdf";
    m.Orig = "Manual.PDF";
    m.Size = 20;
    m.Added = "2025-01-31";
    return encodeLibraryFile(library{std::vector{m}, {{"00:1b:2c:3d:4e:5f", "rack 3"}}});
}

// A fresh data folder with the stored manual's record and its file.
void resetDataFolder() {
    std::error_code ignored;
    fs::remove_all(dataFolder, ignored);
    fs::create_directories(dataFolder / "manuals");
    std::ofstream(dataFolder / "library.json", std::ios::binary) << libraryText;
    std::ofstream(dataFolder / "manuals" / (std::string(storedManual) + ".pdf"), std::ios::binary)
        << "%PDF-1.4\n%%EOF\n01234";
}

// Scans that send nothing and end at once, and presence checks that find nothing.
ScanMethods idleScans() {
    return {
        [](const CancelSignal&, Store&) -> asio::awaitable<void> { co_return; },
        [](const CancelSignal&, Store&) -> asio::awaitable<void> { co_return; },
        [](const CancelSignal&, Store&) -> asio::awaitable<void> { co_return; },
        [](const CancelSignal&, Store&, Progress) -> asio::awaitable<void> { co_return; },
        [](const CancelSignal&, Store&) -> asio::awaitable<void> { co_return; },
        [](Store&) -> asio::awaitable<void> { co_return; },
        [](const CancelSignal&, Store&, AskedForNames&, std::chrono::steady_clock::time_point)
            -> asio::awaitable<void> { co_return; },
        []() -> asio::awaitable<std::optional<SitePlace>> { co_return std::nullopt; }, // remembers no site
        [](const CancelSignal&, Store&) -> asio::awaitable<void> { co_return; },
        [](const CancelSignal&, Store&) -> asio::awaitable<void> { co_return; },
        [](const CancelSignal&, Store&) -> asio::awaitable<PtpClocks> { co_return PtpClocks{}; },
        [](const CancelSignal&, Store&) -> asio::awaitable<std::vector<SapStream>> { co_return std::vector<SapStream>{}; },
        [](const CancelSignal&, const HeardBook*, PresenceTarget) -> asio::awaitable<PresenceSign> {
            co_return PresenceSign{};
        },
        [] { return std::vector<localNet>{}; }, // no network: a watch turned on pauses
    };
}

void refuseRealNetworks() {
    for (const auto& iface : osInterfaces())
        if (iface.up && !iface.loopback) {
            std::fprintf(stderr, "http_fuzz: interface %s is up; run this inside `unshare -n` only\n",
                         iface.name.c_str());
            std::exit(1);
        }
}

// Writes the input and shuts the sending side, while reading every answer
// until the server closes the connection.
asio::awaitable<void> client(local::socket& sock, std::string_view input, std::string& answers) {
    using namespace asio::experimental::awaitable_operators;
    auto send = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(sock, asio::buffer(input), tok);
        error_code ignored;
        sock.shutdown(local::socket::shutdown_send, ignored);
    };
    auto receive = [&]() -> asio::awaitable<void> {
        co_await asio::async_read(sock, asio::dynamic_buffer(answers), tok);
    };
    co_await (send() && receive());
}

// Returns once every task that was on the blocking pool has ended: the
// pool's threads all meet here, so none of them still runs an earlier task.
void waitForBlockingPool() {
    auto meet = std::make_shared<std::barrier<>>(blockingThreads + 1);
    for (int i = 0; i < blockingThreads; ++i)
        asio::post(blockingPool(), [meet] { meet->arrive_and_wait(); });
    meet->arrive_and_wait();
}

// Runs what the exchange left for the scans' loop: a scan the input asked
// for, and its last step, which runs on the blocking pool and comes back. The
// loop may end only once no task there refers to it. A quit stays a timer
// that never fires.
void settle(asio::io_context& scans) {
    while (scans.poll() > 0) waitForBlockingPool();
}

bool guardedStateChanged(app& a) {
    const auto files = std::distance(fs::directory_iterator(a.lib.dir), fs::directory_iterator());
    std::lock_guard lk(a.scan.mu);
    return encodeLibraryFile(a.lib.Snapshot()) != libraryText || files != 1 ||
           a.scan.finished != std::chrono::system_clock::time_point{};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    refuseRealNetworks();
    setenv("PATH", "/nonexistent", 1); // openURL and openFolder find no xdg-open
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    // A file system in memory where there is one: a save syncs to the disk.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dataFolder = base / ("qm-http-fuzz-" + std::to_string(getpid()));
    libraryText = storedLibrary();
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(dataFolder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    resetDataFolder();
    Store store;
    store.Update(asio::ip::make_address_v4("10.0.0.7"), [](Device& d) { d.SetMAC("00:1b:2c:3d:4e:5f"); });
    Library lib(dataFolder);
    asio::io_context scans; // quit and the scans land here, after the exchange
    app a(scans, std::string(testToken), store, lib, dataFolder / "instance.json", idleScans());
    const auto router = routes(a);

    std::string answers;
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        asio::io_context io;
        local::socket clientEnd(io);
        clientEnd.assign(local(), fds[0]);
        asio::ip::tcp::socket serverEnd(io);
        serverEnd.assign(asio::ip::tcp::v4(), fds[1]);
        asio::co_spawn(io, serveConnection(std::move(serverEnd), router), asio::detached);
        asio::co_spawn(io, client(clientEnd, input, answers), asio::detached);
        io.run();
    }
    settle(scans);

    if (!answers.empty() && !answers.starts_with("HTTP/1.1 ")) std::abort();
    if (input.find(testToken) == std::string_view::npos && guardedStateChanged(a)) std::abort();
    return 0;
}

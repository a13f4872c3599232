// The program: start-up and lifetime, the application object, the route
// table with its guard, the JSON answers, and the scan cycle.
#pragma once

#include "cancel.hpp"
#include "devices.hpp"
#include "http_server.hpp"
#include "json.hpp"
#include "sweep.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace qm {

inline constexpr std::string_view programVersion = "1.0.0";

struct Options {
    bool noBrowser = false;
    long long port = 47615;
};

// The command line's meaning, or the exit status and text to print
// (0 and the usage on a request for help, 2 and the usage when malformed).
struct OptionsExit {
    int status;
    std::string text;
};
std::variant<Options, OptionsExit> parseOptions(int argc, const char* const* argv);

// The scan record. Every field is guarded by mu.
struct scanState {
    std::mutex mu;
    bool running = false;
    std::string phase;
    int done = 0;
    int total = 0;
    std::chrono::system_clock::time_point started{};
    std::chrono::system_clock::time_point finished{}; // zero until the first scan ends
    std::optional<CancelSignal> cancel;                // the current or last scan's signal
};

// The discovery methods a scan runs. The program passes discoveryMethods();
// tests pass stand-ins, so no test sends on a real network by accident.
struct ScanMethods {
    std::function<asio::awaitable<void>(const CancelSignal&, Store&)> mdns, wsd, ssdp;
    std::function<asio::awaitable<void>(const CancelSignal&, Store&, Progress)> sweep;
    std::function<asio::awaitable<void>(Store&)> arp;
};
ScanMethods discoveryMethods();

// The application object: made once at start-up, lives until the process
// ends. token and the references never change after start-up.
struct app {
    app(asio::io_context& io, std::string token, Store& store, std::string instancePath, ScanMethods scans);

    void ping();
    std::chrono::steady_clock::duration sinceLastPing();

    asio::io_context& io;
    const std::string token;
    Store& store;
    scanState scan;
    const std::string instancePath; // the instance file to remove on the way out
    const ScanMethods scans;

private:
    std::mutex pingMu;
    std::chrono::steady_clock::time_point lastPing;
};

// Runs one whole scan on the calling task; returns at once when one runs.
asio::awaitable<void> startScan(app& a, bool deep);

// Starts startScan as a task of its own, on a strand of its own.
void spawnScan(app& a, bool deep);

// Whether a Host header is "127.0.0.1" or "localhost" with a port.
bool hostOK(std::string_view host);

// Runs h only for requests with an acceptable host and the right X-Token.
Handler guard(const app& a, Handler h);

// A JSON answer: the text written by out, then a line feed.
Response writeJSON(JsonOut&& out);
Response okJSON();

// The state answer's JSON text (without the line feed).
std::string stateJSON(app& a);

Router routes(app& a);

// Sixteen bytes of the secure random source as 32 lower-case hex digits.
std::string newToken();

// The instance file's exact text for a page address.
std::string instanceText(std::string_view pageURL);

// The whole program; returns the exit status.
int runProgram(int argc, const char* const* argv);

} // namespace qm

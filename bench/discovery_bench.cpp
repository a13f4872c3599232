// Wall times of the SSDP and WS-Discovery scans against their timetables, and
// of describing many UPnP devices whose description servers are slow.
//
// Runs inside a network namespace of its own (made at start, needs root): its
// only network is a veth pair inside it, so the searches go nowhere, and the
// description servers listen on loopback addresses of that namespace.
#include "discovery/ssdp.hpp"
#include "discovery/wsd.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace qm;
using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

bool enterOwnNetwork() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up && ip link add qmb0 type veth peer name qmb1 && "
                       "ip addr add 10.99.0.1/24 dev qmb0 && ip link set qmb1 up && ip link set qmb0 up && "
                       "ip route add 224.0.0.0/4 dev qmb0") == 0;
}

// Runs a scan coroutine on a strand of a two-thread pool, like the program.
template <typename Scan>
double wallSeconds(Scan scan) {
    asio::io_context ctx;
    auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(asio::make_strand(ctx), scan(), asio::detached);
    std::thread helper([&] { ctx.run(); });
    ctx.run();
    helper.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, double seconds, double timetable) {
    state.SetIterationTime(seconds);
    state.counters["timetable_s"] = timetable;
    state.counters["wall_s"] = seconds;
}

void BM_SsdpScanNoAnswers(benchmark::State& state) {
    for (auto _ : state) {
        Store store;
        CancelSignal sig;
        report(state, wallSeconds([&] { return ssdpScan(sig, store); }), 3.4);
    }
}

void BM_WsdScanNoAnswers(benchmark::State& state) {
    for (auto _ : state) {
        Store store;
        CancelSignal sig;
        report(state, wallSeconds([&] { return wsdScan(sig, store); }), 4.4);
    }
}

const char* const description =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>TV</friendlyName>"
    "<manufacturer>M</manufacturer><modelName>X</modelName><presentationURL>/</presentationURL></device></root>";

// A description server that waits 500 ms before it answers.
asio::awaitable<void> slowServe(tcp::socket s) {
    std::string req;
    co_await asio::async_read_until(s, asio::dynamic_buffer(req), "\r\n\r\n", tok);
    asio::steady_timer t(s.get_executor(), 500ms);
    co_await t.async_wait(tok);
    const std::string body = description;
    co_await asio::async_write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\n\r\n" + body), tok);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(tok);
        if (ec) co_return;
        asio::co_spawn(a.get_executor(), slowServe(std::move(s)), asio::detached);
    }
}

void BM_DescribeSlowDevices(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    asio::io_context serverCtx;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::map<asio::ip::address_v4, std::string> chosen;
    for (int i = 0; i < n; ++i) {
        auto addr = asio::ip::make_address_v4("127.0.1." + std::to_string(i + 1));
        acceptors.push_back(std::make_unique<tcp::acceptor>(serverCtx, tcp::endpoint(addr, 0)));
        chosen[addr] = "http://" + addr.to_string() + ":" + std::to_string(acceptors.back()->local_endpoint().port()) +
                       "/rootDesc.xml";
        asio::co_spawn(serverCtx, acceptLoop(*acceptors.back()), asio::detached);
    }
    std::thread server([&] { serverCtx.run(); });
    for (auto _ : state) {
        Store store;
        CancelSignal sig;
        report(state, wallSeconds([&] { return describeDevices(chosen, sig, store); }),
               0.5 * ((n + upnpFetchesAtOnce - 1) / upnpFetchesAtOnce));
    }
    serverCtx.stop();
    server.join();
}

BENCHMARK(BM_SsdpScanNoAnswers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsdScanNoAnswers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeSlowDevices)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!enterOwnNetwork()) {
        std::puts("SKIPPED: needs root to make a network namespace of its own");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

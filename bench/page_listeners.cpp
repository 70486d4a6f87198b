// What listening and unlistening cost a page as its listeners grow. Each row
// measures n, 4n and 16n and prints the time per listener (or per unlisten):
// a cost that does not grow with the table gives a flat row, a walk over
// the table a time per listener that grows about 4x from one size to the
// next.
//
//   bench_page_listeners
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/endpoints/event.hpp"
#include "core/events/event.hpp"
#include "core/events/page_events.hpp"
#include "runtime/page_listener_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ev = zavik::core::endpoints::event;
using zavik::runtime::PageListenerId;

// Distinct event names whose sorted order is not the order they are made
// in, as a page's names are: the unlistens meet their keys all over the
// table.
std::string event_name(std::size_t i) {
    return fmt::format("event-{:08x}", static_cast<std::uint32_t>(i * 2654435761u));
}

template <class F>
double best_of(int runs, F&& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// A page that listens to n distinct events through the event module and
// then unlistens them in the order it listened. The page's own scripts are
// made and dropped.
double module_listen_unlisten(std::size_t n) {
    return best_of(3, [n] {
        auto listeners = zavik::core::new_event_listeners();
        zavik::core::PageWindow window{"main", std::make_shared<zavik::runtime::PageListenerTable>(),
                                       [](std::string) -> std::expected<void, zavik::runtime::RuntimeError> { return {}; }};
        const ev::EventContext context{listeners, window, [&] { return std::vector<zavik::core::PageWindow>{window}; }};
        std::vector<PageListenerId> ids;
        ids.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto id = ev::event_cmd_run(ev::Listen{event_name(i), std::nullopt, i}, context);
            ids.push_back(id->get<PageListenerId>());
        }
        for (std::size_t i = 0; i < n; ++i) (void)ev::event_cmd_run(ev::Unlisten{event_name(i), ids[i]}, context);
    });
}

// One unlisten (and the listen that puts it back) in a table of n
// listeners, for the key that comes last in table order.
double table_unlisten(std::size_t n) {
    zavik::runtime::PageListenerTable table;
    for (std::size_t i = 0; i < n; ++i) {
        zavik::core::add_page_listener(table, std::nullopt, fmt::format("event-{:08}", i), static_cast<PageListenerId>(i + 1));
    }
    const std::string last = fmt::format("event-{:08}", n - 1);
    const auto id = static_cast<PageListenerId>(n);
    constexpr int kRounds = 50;
    const double seconds = best_of(3, [&] {
        for (int r = 0; r < kRounds; ++r) {
            zavik::core::remove_page_listener(table, id);
            zavik::core::add_page_listener(table, std::nullopt, last, id);
        }
    });
    return seconds / kRounds;
}

std::string duration_text(double seconds) {
    if (seconds >= 1) return fmt::format("{:.2f} s", seconds);
    if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
    if (seconds >= 1e-6) return fmt::format("{:.2f} us", seconds * 1e6);
    return fmt::format("{:.1f} ns", seconds * 1e9);
}

}  // namespace

int main() {
    fmt::print("{:<52} {:>8} {:>10} {:>14} {:>7}\n", "row", "n", "total", "each", "ratio");
    double first = 0;
    for (std::size_t n : {2000u, 8000u, 32000u}) {
        const double seconds = module_listen_unlisten(n);
        const double each = seconds / static_cast<double>(n);
        if (first == 0) first = each;
        fmt::print("{:<52} {:>8} {:>10} {:>14} {:>7.2f}\n", "event module: listen n events, unlisten each", n,
                   duration_text(seconds), duration_text(each), each / first);
    }
    first = 0;
    for (std::size_t n : {10000u, 40000u, 160000u}) {
        const double each = table_unlisten(n);
        if (first == 0) first = each;
        fmt::print("{:<52} {:>8} {:>10} {:>14} {:>7.2f}\n", "table: one unlisten (last key) among n listeners", n,
                   duration_text(each), duration_text(each), each / first);
    }
    return 0;
}

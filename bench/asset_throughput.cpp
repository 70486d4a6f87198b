// Throughput of the asset scheme handler against a plain loopback HTTP server
// serving the same 200 MB file, whole and in ranges of one span (1,024,000
// bytes), and the peak resident memory while the handler serves by ranges.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/protocols/asset_protocol.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 200 MiB, or 209,715,200 bytes; the speeds below are in MiB/s to match.
constexpr std::uint64_t kFileBytes = 200ull * 1024 * 1024;
// Taken from the handler's own span limit, so the HTTP side is asked for exactly the ranges that
// the handler is asked for.
constexpr std::uint64_t kRange = zavik::core::kMaxSpanBytes;

// Reads the process's resident high-water mark from procfs. A line such as "VmHWM: 51234 kB" gives
// 51234, as std::stol skips the leading blanks and stops at the unit. The result is -1 when no
// such line exists.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// On Linux, writing 5 here lowers VmHWM to the current resident size, so the next reading shows
// the peak of one phase and not of the whole run. The temporary stream closes at the end of the
// statement, so the write is done on return.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// 209,715,200 bytes in 0.5 s come out as 400.
double mib_per_s(std::uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// Drains an answer in the webview's way: fixed chunks, nothing kept.
std::uint64_t drain(zavik::core::AssetResponse& response) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        auto n = response.body.read(chunk);
        // A read error ends the loop just as the end of the body does. It shows up as a short
        // total, which the check at the end of main compares with the file size.
        if (!n || *n == 0) {
            return total;
        }
        total += *n;
    }
}

// HTTP ranges include their last byte, hence the -1. With a span of 1,024,000 bytes the first
// value is bytes=0-1023999, and the 205th and last is cut at the end of the file:
// bytes=208896000-209715199.
std::string range_value(std::uint64_t first) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(std::min(first + kRange, kFileBytes) - 1);
}

}  // namespace

int main() {
    // mkdtemp() replaces the six X in place, so it needs a writable string, and dir_template holds
    // the real name afterwards.
    std::string dir_template = (stdfs::temp_directory_path() / "zavik-bench-XXXXXX").native();
    if (::mkdtemp(dir_template.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // Symbolic links in the temp path are resolved first, so the grant and the request URI both
    // name the real location.
    const stdfs::path dir = stdfs::canonical(dir_template);
    const stdfs::path file = dir / "big.bin";
    {
        // The enclosing block closes the file before the first request reads it. The 1 MiB block
        // divides the size evenly, so 200 writes give exactly kFileBytes.
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 31);
        }
        for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    zavik::core::FsAccessScope scope;
    if (!zavik::core::grant_directory(scope, dir, false)) {
        return 1;
    }
    const std::string uri = std::string(zavik::core::kAssetPrefix) + zavik::base::percent_encode_component(file.native());
    // Calls the handler directly in this process, with no webview or socket between, so its
    // figures hold the handler's own work and the copying in drain().
    auto serve = [&](std::optional<std::string> range) {
        zavik::runtime::SchemeRequest request{"GET", uri, {}, {}};
        if (range) {
            request.headers.emplace_back("range", *range);
        }
        return zavik::core::serve_asset_request(request, scope, "zavik://localhost");
    };

    // Handler, by ranges (streamed).
    reset_peak_rss();
    long base_rss = peak_rss_kib();
    auto t0 = Clock::now();
    std::uint64_t ranged = 0;
    for (std::uint64_t first = 0; first < kFileBytes; first += kRange) {
        auto r = serve(range_value(first));
        // Only 206 counts here: a 200 would carry the whole file and make the ranged figure
        // meaningless.
        if (!r || r->head.status != 206) {
            std::fprintf(stderr, "range request failed\n");
            return 1;
        }
        ranged += drain(*r);
    }
    auto handler_ranges = Clock::now() - t0;
    long ranges_rss = peak_rss_kib();

    // Handler, whole file (streamed).
    reset_peak_rss();
    t0 = Clock::now();
    auto whole = serve(std::nullopt);
    // A refused request counts as 0 bytes and fails the final check instead of stopping the run
    // here.
    std::uint64_t whole_bytes = whole ? drain(*whole) : 0;
    auto handler_whole = Clock::now() - t0;
    long whole_rss = peak_rss_kib();

    // The whole file as a window's asset scheme hands it to the webview:
    // the registered handler's response, its stream read in WebKit's 8 KiB
    // pieces.
    reset_peak_rss();
    t0 = Clock::now();
    std::uint64_t scheme_bytes = 0;
    {
        // The handler and the response live only in this block, so releasing them falls inside the
        // measured time.
        auto handler = zavik::core::asset_scheme_handler(scope, "zavik://localhost");
        auto response = handler(zavik::runtime::SchemeRequest{"GET", uri, {}, {}});
        if (response && response->stream) {
            std::vector<std::uint8_t> piece(8 * 1024);
            for (;;) {
                auto n = response->stream->read(piece);
                if (!n || *n == 0) {
                    break;
                }
                scheme_bytes += *n;
            }
        }
    }
    auto handler_scheme = Clock::now() - t0;
    long scheme_rss = peak_rss_kib();

    // A plain loopback HTTP server serving the same file from disk by
    // offset (its static mount would read the whole file for every range).
    httplib::Server server;
    // One open file serves all HTTP requests. pread() takes its offset as an argument and leaves
    // the file position alone, so requests need not take turns.
    std::FILE* served = std::fopen(file.c_str(), "rb");
    server.Get("/big.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kFileBytes, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
                                     std::size_t n = ::pread(::fileno(served), buffer.data(), buffer.size(),
                                                             static_cast<off_t>(offset));
                                     return n > 0 && sink.write(buffer.data(), n);
                                 });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    // The socket listens once bound, so the client may connect at once.
    std::thread thread([&] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    // The range requests can then share one connection, so the cost of connecting is not added to
    // each of the 205.
    client.set_keep_alive(true);
    // Builds a receiver that counts and drops the data; returning true tells the client to go on.
    // It refers to `total`, which must outlive the Get() call.
    auto count_body = [](std::uint64_t& total) {
        return [&total](const char*, std::size_t n) {
            total += n;
            return true;
        };
    };
    t0 = Clock::now();
    std::uint64_t http_whole = 0;
    client.Get("/big.bin", count_body(http_whole));
    auto server_whole = Clock::now() - t0;
    t0 = Clock::now();
    std::uint64_t http_ranged = 0;
    for (std::uint64_t first = 0; first < kFileBytes; first += kRange) {
        httplib::Headers headers{{"Range", range_value(first)}};
        client.Get("/big.bin", headers, count_body(http_ranged));
    }
    auto server_ranges = Clock::now() - t0;
    // The order matters: the provider reads through `served`, so the file is closed only after the
    // server thread has ended.
    server.stop();
    thread.join();
    std::fclose(served);

    std::printf("file: %llu bytes; range size: %llu bytes\n", static_cast<unsigned long long>(kFileBytes),
                static_cast<unsigned long long>(kRange));
    std::printf("%-34s %10s %10s %8s\n", "", "handler", "http", "ratio");
    // The ratio is handler speed over HTTP speed, so a value above 1 means the handler was faster.
    std::printf("%-34s %7.0f MiB/s %7.0f MiB/s %7.2f\n", "whole file (streamed)", mib_per_s(whole_bytes, handler_whole),
                mib_per_s(http_whole, server_whole), mib_per_s(whole_bytes, handler_whole) / mib_per_s(http_whole, server_whole));
    std::printf("%-34s %7.0f MiB/s %7.0f MiB/s %7.2f\n", "ranges (streamed)", mib_per_s(ranged, handler_ranges),
                mib_per_s(http_ranged, server_ranges), mib_per_s(ranged, handler_ranges) / mib_per_s(http_ranged, server_ranges));
    std::printf("%-34s %7.0f MiB/s\n", "whole file (scheme form, 8 KiB)", mib_per_s(scheme_bytes, handler_scheme));
    std::printf("peak RSS: start %ld KiB; ranges %ld KiB; whole streamed %ld KiB; scheme form %ld KiB\n", base_rss,
                ranges_rss, whole_rss, scheme_rss);

    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing and from changing the result.
    stdfs::remove_all(dir, ec);
    // The speeds compare only if each of the five passes moved the whole file, so one wrong count
    // makes the exit status 1.
    bool ok = ranged == kFileBytes && whole_bytes == kFileBytes && scheme_bytes == kFileBytes &&
              http_whole == kFileBytes && http_ranged == kFileBytes;
    if (!ok) {
        std::fprintf(stderr,
                     "byte counts differ from %llu: ranges %llu, whole %llu, scheme form %llu, http %llu, http ranges "
                     "%llu\n",
                     static_cast<unsigned long long>(kFileBytes), static_cast<unsigned long long>(ranged),
                     static_cast<unsigned long long>(whole_bytes), static_cast<unsigned long long>(scheme_bytes),
                     static_cast<unsigned long long>(http_whole), static_cast<unsigned long long>(http_ranged));
    }
    return ok ? 0 : 1;
}

// Decoding of page calls: a typical small call, and a 1 MB writeFile whose
// contents travel as a JSON array of byte numbers. Parsing is measured
// separately from decoding, since the IPC entry parses once per call.
// The growth rows read call messages of 10^3 to 10^6 keys or array
// elements; their per_key counter (time per key or element) stays flat
// when every step is linear.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "base/decode_parse.hpp"
#include "base/json.hpp"
#include "core/bridge/invoke_payload.hpp"
#include "core/endpoints/module_message.hpp"

namespace {

namespace ep = zavik::core::endpoints;
using zavik::base::Json;

const char* kTypicalCall =
    R"({"message":{"cmd":"manage","data":{"label":"main","cmd":{"type":"setSize","payload":{"type":"Logical","data":{"width":1024,"height":768}}}}}})";

std::string write_file_call(std::size_t bytes) {
    std::string text = R"({"message":{"cmd":"writeFile","path":"big.bin","contents":[)";
    text.reserve(bytes * 4 + 128);
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i) text += ',';
        text += std::to_string(i % 256);
    }
    text += R"(],"options":{"dir":21}}})";
    return text;
}

void BM_TypicalCallParseAndDecode(benchmark::State& state) {
    for (auto _ : state) {
        auto args = zavik::base::parse_json(kTypicalCall);
        auto module = ep::decode_page_module_call("Window", *args);
        benchmark::DoNotOptimize(module);
    }
}
BENCHMARK(BM_TypicalCallParseAndDecode);

void BM_TypicalCallDecodeOnly(benchmark::State& state) {
    Json args = Json::parse(kTypicalCall);
    args["module"] = "Window";
    for (auto _ : state) {
        auto module = ep::decode_module_call_object(args);
        benchmark::DoNotOptimize(module);
    }
}
BENCHMARK(BM_TypicalCallDecodeOnly);

void BM_WriteFile1MbParse(benchmark::State& state) {
    const std::string text = write_file_call(1 << 20);
    for (auto _ : state) {
        auto args = zavik::base::parse_json(text);
        benchmark::DoNotOptimize(args);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteFile1MbParse)->Unit(benchmark::kMillisecond);

void BM_WriteFile1MbDecode(benchmark::State& state) {
    Json args = Json::parse(write_file_call(1 << 20));
    args["module"] = "Fs";
    for (auto _ : state) {
        auto module = ep::decode_module_call_object(args);
        benchmark::DoNotOptimize(module);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_WriteFile1MbDecode)->Unit(benchmark::kMillisecond);

// {"cmd":"x","callback":11,"error":13,"k0":0,"k1":0,...}: every key distinct.
std::string wide_call(std::size_t keys) {
    std::string text = R"({"cmd":"x","callback":11,"error":13)";
    text.reserve(keys * 12 + 64);
    for (std::size_t i = 0; i < keys; ++i) text += ",\"k" + std::to_string(i) + "\":0";
    return text + "}";
}

// {"cmd":"x","callback":11,"error":13,"a":[0,0,...]}.
std::string long_call(std::size_t elements) {
    std::string text = R"({"cmd":"x","callback":11,"error":13,"a":[)";
    text.reserve(elements * 2 + 64);
    for (std::size_t i = 0; i < elements; ++i) text += i ? ",0" : "0";
    return text + "]}";
}

void per_key(benchmark::State& state) {
    state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The IPC entry's reading of the call: parse and payload.
void BM_CallKeys(benchmark::State& state) {
    const std::string text = wide_call(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto payload = zavik::core::decode_invoke_payload(text);
        if (!payload) state.SkipWithError(payload.error().message.c_str());
        benchmark::DoNotOptimize(payload);
    }
    per_key(state);
}
BENCHMARK(BM_CallKeys)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

// The library's reader, which malformed text reaches (a wide object with a
// stray byte at its end is read whole before the byte is found).
void BM_CallKeysLibrary(benchmark::State& state) {
    const std::string text = wide_call(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto parsed = zavik::base::library_parse_json_unique_keys(text, {});
        benchmark::DoNotOptimize(parsed);
    }
    per_key(state);
}
BENCHMARK(BM_CallKeysLibrary)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

// What a plugin or handler call does with the arguments after the entry:
// the marks taken out, and the arguments written back as a reply.
void BM_CallKeysOnward(benchmark::State& state) {
    auto payload = zavik::core::decode_invoke_payload(wide_call(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        Json plain = zavik::base::without_repeat_marks(payload->arguments);
        std::string reply = zavik::base::to_script_json(plain);
        benchmark::DoNotOptimize(reply);
    }
    per_key(state);
}
BENCHMARK(BM_CallKeysOnward)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

void BM_CallElements(benchmark::State& state) {
    const std::string text = long_call(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto payload = zavik::core::decode_invoke_payload(text);
        if (!payload) state.SkipWithError(payload.error().message.c_str());
        benchmark::DoNotOptimize(payload);
    }
    per_key(state);
}
BENCHMARK(BM_CallElements)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

void BM_CallElementsLibrary(benchmark::State& state) {
    const std::string text = long_call(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto parsed = zavik::base::library_parse_json_unique_keys(text, {});
        benchmark::DoNotOptimize(parsed);
    }
    per_key(state);
}
BENCHMARK(BM_CallElementsLibrary)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process, so that repeated runs of a wide
    // message are timed warm: on a virtual machine a page fault for fresh
    // memory costs microseconds and would swamp the reading itself.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

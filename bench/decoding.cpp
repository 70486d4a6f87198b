// Decoding of page calls: a typical small call, and a 1 MB writeFile whose
// contents travel as a JSON array of byte numbers. Parsing is measured
// separately from decoding, since the IPC entry parses once per call.
#include <benchmark/benchmark.h>

#include <string>

#include "base/decode_parse.hpp"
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

}  // namespace

BENCHMARK_MAIN();

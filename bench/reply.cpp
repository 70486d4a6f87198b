// Reply scripts: what the core builds for every answer to a page call, for
// a typical small result, a 1 MB text and a 1 MB list of records (which goes
// out in the JSON.parse form).
#include <benchmark/benchmark.h>

#include <string>

#include "core/pages/reply.hpp"

namespace {

using zavik::base::Json;

Json records(std::size_t bytes) {
    Json list = Json::array();
    std::size_t size = 0;
    for (std::size_t i = 0; size < bytes; ++i) {
        Json record = {{"name", "entry-" + std::to_string(i)}, {"isDirectory", i % 3 == 0}, {"size", i * 977}};
        size += record.dump().size() + 1;
        list.push_back(std::move(record));
    }
    return list;
}

void run(benchmark::State& state, const Json& value) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto script = zavik::core::callback_script(123456789, value);
        bytes = script->size();
        benchmark::DoNotOptimize(script);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReplySmall(benchmark::State& state) { run(state, Json{{"width", 1024}, {"height", 768}}); }
BENCHMARK(BM_ReplySmall);

void BM_ReplyText1Mb(benchmark::State& state) { run(state, Json(std::string(1 << 20, 'x'))); }
BENCHMARK(BM_ReplyText1Mb)->Unit(benchmark::kMillisecond);

void BM_ReplyRecords1Mb(benchmark::State& state) { run(state, records(1 << 20)); }
BENCHMARK(BM_ReplyRecords1Mb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

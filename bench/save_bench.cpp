// What one "Execute" costs the document, on configuration files of the sizes a product keeps:
// read the text, set `option`.`pantry`, write the whole writing form. Google Benchmark times each
// size and reports bytes per second; the first case is the shipped template itself.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "document.hpp"
#include "program_memory.hpp"

namespace {

std::string shippedTemplate() {
    std::ifstream in(VORANIX_TEMPLATE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// About `bytes` of configuration: the option object, then recently opened entries whose paths
// and names mix plain ASCII, escapes and text in several scripts.
std::string configurationOf(std::size_t bytes) {
    std::string text =
        "{\n    \"option\": {\n        \"pantry\": \"/home/user/VORANiX\"\n    },"
        "\n    \"recent\": [";
    for (int i = 0; text.size() < bytes; ++i) {
        text += i ? ",\n        " : "\n        ";
        text += "{\"path\": \"/home/user/Projekte/\\u00e9t\\u00e9 " + std::to_string(i) +
                "\", \"name\": \"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e " + std::to_string(i) +
                "\", \"opened\": 1734200000, \"pinned\": false}";
    }
    return text + "\n    ]\n}";
}

void save(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        document::Document doc = document::Document::parse(text, programMemory());
        doc.setMember({"option"}, "pantry", "/home/user/Documents/VORANiX");
        const std::string written = doc.write("\n");
        benchmark::DoNotOptimize(written.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}

void SaveTemplate(benchmark::State& state) {
    save(state, shippedTemplate());
}
BENCHMARK(SaveTemplate);

void SaveConfiguration(benchmark::State& state) {
    save(state, configurationOf(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(SaveConfiguration)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);

}  // namespace

BENCHMARK_MAIN();

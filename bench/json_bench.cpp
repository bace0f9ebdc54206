// Parsing and writing a 1 MB JSON document: the framework's JSON against jsoncpp and RapidJSON.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <sstream>
#include <string>

#include "framework/util/rz_json.h"

namespace {

// Records shaped like the kit's own traffic: names, codes, prices, flags and small arrays.
const std::string& document() {
    // The lambda runs once, on the first call, so every benchmark reads the same bytes and
    // pointers taken from the text stay valid between calls.
    static const std::string text = [] {
        std::string out = "[";
        // The size is tested before a record is added, so the text stops just past 1,048,576 bytes
        // and no record is cut short.
        for (int i = 0; out.size() < (1u << 20); ++i) {
            if (i) out += ", ";
            out += "{\"symbol\": \"SH60" + std::to_string(1000 + i % 9000) +
                   "\", \"name\": \"instrument \\u4e2d " + std::to_string(i) +
                   "\", \"price\": " + std::to_string(10 + i % 1000) + "." +
                   std::to_string(i % 97) + ", \"volume\": " + std::to_string(i * 1237LL) +
                   ", \"open\": " + (i % 3 ? "true" : "false") + ", \"levels\": [1.5, 2.25, " +
                   std::to_string(i % 50) + ", -0.125], \"note\": null, \"path\": \"a/b\\tc\"}";
        }
        return out + "]";
    }();
    return text;
}

void setBytes(benchmark::State& state) {
    // Call it after the timed loop, when the iteration count is final. The write benchmarks also
    // count the input's size, not their output's, so libraries that space their output differently
    // share one divisor.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_Parse_Tavrin(benchmark::State& state) {
    for (auto _ : state) {
        kiv::JsonValuePtr tree = kiv::RZ_Json::parseValue(document());
        // Keeps the compiler from dropping an unused result. The tree goes out of scope inside the
        // iteration, so releasing it is timed too.
        benchmark::DoNotOptimize(tree.get());
    }
    setBytes(state);
}
BENCHMARK(BM_Parse_Tavrin);

void BM_Parse_JsonCpp(benchmark::State& state) {
    Json::CharReaderBuilder builder;
    // newCharReader hands ownership to the caller. One reader serves all iterations, which leaves
    // its construction out of the time.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string& text = document();
    for (auto _ : state) {
        Json::Value root;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            state.SkipWithError(errors.c_str());
        benchmark::DoNotOptimize(root);
    }
    setBytes(state);
}
BENCHMARK(BM_Parse_JsonCpp);

void BM_Parse_RapidJson(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document root;
        // Parse, unlike ParseInsitu, leaves its input unchanged, which the shared text requires.
        root.Parse(document().c_str());
        if (root.HasParseError()) state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(root);
    }
    setBytes(state);
}
BENCHMARK(BM_Parse_RapidJson);

void BM_Write_Tavrin(benchmark::State& state) {
    const kiv::JsonValuePtr tree = kiv::RZ_Json::parseValue(document());
    for (auto _ : state) {
        // A fresh string for each iteration: appendValue adds to what is there, so a reused one
        // would keep growing.
        std::string out;
        kiv::RZ_Json::appendValue(tree, out);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}
BENCHMARK(BM_Write_Tavrin);

void BM_Write_JsonCpp(benchmark::State& state) {
    Json::CharReaderBuilder readerBuilder;
    std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
    Json::Value root;
    std::string errors;
    reader->parse(document().data(), document().data() + document().size(), &root, &errors);
    Json::StreamWriterBuilder writerBuilder;
    writerBuilder["indentation"] = "";
    for (auto _ : state) {
        // writeString creates a stream writer from the builder on each call, so that cost is part
        // of the figure.
        std::string out = Json::writeString(writerBuilder, root);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}
BENCHMARK(BM_Write_JsonCpp);

void BM_Write_RapidJson(benchmark::State& state) {
    rapidjson::Document root;
    root.Parse(document().c_str());
    for (auto _ : state) {
        // Both are rebuilt each time, as the buffer would otherwise keep the previous output and
        // the writer its finished root.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        root.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    setBytes(state);
}
BENCHMARK(BM_Write_RapidJson);

}  // namespace

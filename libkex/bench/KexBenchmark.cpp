// Library cost per frame: building a request frame and interpreting a reply.
// A reply takes about 20 ms on the 57600-baud line; the library's own share
// should stay in the low microseconds. Run: build/.../libkex/bench/kex_benchmark

#include <kex/Crc16.hpp>
#include <kex/FrameBuilder.hpp>
#include <kex/FrameInterpreter.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string statusExtendedData =
    "ES 2\r\nPS 1\r\nFC 0\r\nMA 160\r\nV1 2301\r\nV2 2302\r\nV3 2303\r\nC1 155\r\nC2 154\r\nC3 153\r\n"
    "P1 3500\r\nP2 3600\r\nP3 3700\r\nPW 11\r\nFQ 5000\r\nEG 3600\r\nCT 1200\r\nBS 0\r\nST 1700000000\r\n"
    "TP 2534,2612\r\nRDC 0\r\n";

std::string withCrc(const std::string& data, const std::string& footer)
{
    return data + ":" + std::to_string(Kex::crc16(data)) + footer;
}

// The polled case: the payload's CRC comes from the builder's cache.
void BM_BuildRequestFrame(benchmark::State& state)
{
    Kex::FrameBuilder builder;
    builder.setCrcUsage(true);
    for (auto _ : state) {
        builder.buildFrame("status_ext");
        benchmark::DoNotOptimize(builder.getFrame());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRequestFrame);

// A payload seen for the first time: CRC computed and cached.
void BM_BuildRequestFrameFirstTime(benchmark::State& state)
{
    for (auto _ : state) {
        Kex::FrameBuilder builder;
        builder.setCrcUsage(true);
        builder.buildFrame("curr_lim,160");
        benchmark::DoNotOptimize(builder.getFrame());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRequestFrameFirstTime);

// The CRC of a full extended status reply (checked once per reply).
void BM_Crc16OfStatusExtendedReply(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Kex::crc16(statusExtendedData));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(statusExtendedData.size()));
}
BENCHMARK(BM_Crc16OfStatusExtendedReply);

void BM_ParseStatusExtendedReply(benchmark::State& state)
{
    Kex::FrameInterpreter interpreter;
    interpreter.setCrcCheck(true);
    const auto frame = withCrc(statusExtendedData, ".\r\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(interpreter.handleEvseStatusExtendedFrame(frame));
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_ParseStatusExtendedReply);

void BM_ParseStatusReply(benchmark::State& state)
{
    Kex::FrameInterpreter interpreter;
    interpreter.setCrcCheck(true);
    const auto frame = withCrc("2,1,0,160,2301,155,154,153,10700,4999,7200,60,0,0", "\r\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(interpreter.handleEvseStatusFrame(frame));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStatusReply);

}  // namespace

BENCHMARK_MAIN();

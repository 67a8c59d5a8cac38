// Encode and decode of payload structs beside copying the same bytes: a small
// struct (a user action), a large one (an HTTP answer carrying 64 KiB) and a
// list-heavy one (a posture result of 200 requirements and 20 products).
// The copy of each struct's encoded bytes into a reused string is the floor:
// Encode writes those bytes, Decode reads them and builds the strings.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "messages/tav_payloads.h"

namespace {

TavMsgAction small()
{
    TavMsgAction a;
    a.Action = 2;
    a.StepNumber = 5;
    return a;
}

TavMsgHttpResponse large()
{
    TavMsgHttpResponse r;
    r.success = 1;
    r.type = 3;
    r.pkt.assign(64 * 1024, 'x');
    return r;
}

TavMsgPostureResult listHeavy()
{
    TavMsgPostureResult r;
    r.id = 0;
    r.status = 1;
    r.count = 200;
    r.report = "<report>" + std::string(2000, 'r') + "</report>";
    for (int i = 0; i < 200; ++i) {
        TavMsgRqmtItem item;
        item.id = i;
        item.enforce = i % 2;
        item.status = i % 3;
        item.name = "Requirement " + std::to_string(i);
        item.description = "Antivirus definitions must be no older than five days (" + std::to_string(i) + ")";
        item.m_strPreRemMsg = "Update the definitions";
        r.items.push_back(item);
    }
    for (int i = 0; i < 20; ++i) {
        TavMsgProduct p;
        p.id = std::to_string(1000 + i);
        p.name = "Security product " + std::to_string(i);
        p.version = "12.4.1." + std::to_string(i);
        p.m_strVendorName = "Vendor";
        p.m_strVendorId = std::to_string(i);
        p.feature = "antimalware";
        p.def_version = "2026.12." + std::to_string(i);
        p.def_date = "2026-12-01";
        r.products.push_back(p);
    }
    return r;
}

template <class T>
void encode(benchmark::State& state, const T& value)
{
    std::string out;
    value.Encode(out);
    const size_t bytes = out.size();
    for (auto _ : state) {
        if (value.Encode(out) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}

template <class T>
void decode(benchmark::State& state, const T& value)
{
    std::string payload;
    value.Encode(payload);
    T out;
    for (auto _ : state) {
        if (out.Decode(payload) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

template <class T>
void copyBytes(benchmark::State& state, const T& value)
{
    std::string payload, out;
    value.Encode(payload);
    for (auto _ : state) {
        out.assign(payload);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_Encode_Small(benchmark::State& s) { encode(s, small()); }
void BM_Decode_Small(benchmark::State& s) { decode(s, small()); }
void BM_Copy_Small(benchmark::State& s) { copyBytes(s, small()); }
void BM_Encode_Large(benchmark::State& s) { encode(s, large()); }
void BM_Decode_Large(benchmark::State& s) { decode(s, large()); }
void BM_Copy_Large(benchmark::State& s) { copyBytes(s, large()); }
void BM_Encode_ListHeavy(benchmark::State& s) { encode(s, listHeavy()); }
void BM_Decode_ListHeavy(benchmark::State& s) { decode(s, listHeavy()); }
void BM_Copy_ListHeavy(benchmark::State& s) { copyBytes(s, listHeavy()); }

}  // namespace

BENCHMARK(BM_Encode_Small);
BENCHMARK(BM_Decode_Small);
BENCHMARK(BM_Copy_Small);
BENCHMARK(BM_Encode_Large);
BENCHMARK(BM_Decode_Large);
BENCHMARK(BM_Copy_Large);
BENCHMARK(BM_Encode_ListHeavy);
BENCHMARK(BM_Decode_ListHeavy);
BENCHMARK(BM_Copy_ListHeavy);

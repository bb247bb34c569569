// Cost of signing a request and of one HTTPS GET against the local test peer, with a
// fresh client per request (the REST worker) and with one kept client (the updater).
#include "core/net/RequestSigning.h"
#include "platform/net/HttpClient.h"
#include "tests/net/NetTestPeer.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace orvel;

namespace {

struct TPeerEnv {
    test::TTestPki Pki;
    test::TTestPeer Peer{Pki};
};

TPeerEnv& Env()
{
    static TPeerEnv env;
    return env;
}

void BM_SignRequest(benchmark::State& state)
{
    int64_t t = 1700000000000;
    for (auto _ : state)
        benchmark::DoNotOptimize(SignRequest("schoolid=0&flag=15", ++t, 12345, "0123456789ABCDEF0123456789ABCDEF"));
}
BENCHMARK(BM_SignRequest);

void BM_HttpsGetFreshClient(benchmark::State& state)
{
    std::string url = Env().Peer.Url("/body?size=" + std::to_string(state.range(0)));
    for (auto _ : state) {
        THttpClient c;
        c.SetExtraCAFile(Env().Pki.CAFile);
        benchmark::DoNotOptimize(c.Get(url));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HttpsGetFreshClient)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_HttpsGetKeptClient(benchmark::State& state)
{
    std::string url = Env().Peer.Url("/body?size=" + std::to_string(state.range(0)));
    THttpClient c;
    c.SetExtraCAFile(Env().Pki.CAFile);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.Get(url));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HttpsGetKeptClient)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

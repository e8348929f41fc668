// Publishing through the Rill client: messages per second delivered to the loopback broker peer,
// and heap bytes held per queued message while no broker is reachable.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <string>

#include "lib/rill/client.hpp"
#include "tests/support/rill_broker/peer.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<rill::Client> StartClient(std::uint16_t port, bool non_blocking) {
  auto cli = rill::Client::NewClient();
  cli->SetNonBlocking(non_blocking);
  cli->Creds("127.0.0.1", port, "bench/q/mem", "");
  cli->Connect();
  return cli;
}

// End to end: publish (waiting while the queue is full) and wait until the peer has decoded
// every message. Bounded by a fixed iteration count and a 60 s drain limit.
void BM_PublishToPeer(benchmark::State& state) {
  rill_broker::Options opts;
  opts.keep_records = false;
  rill_broker::Peer peer(opts);
  auto cli = StartClient(peer.Port(), false);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  if (!peer.WaitUntil([&] { return peer.DataConnections() == 1; }, 10s)) {
    state.SkipWithError("client did not connect to the peer");
    return;
  }
  std::size_t sent = 0;
  for (auto _ : state) {
    cli->Publish(rill::NewMessage("logging", "logs.glimpsor.bench", payload));
    ++sent;
  }
  if (!peer.WaitUntil([&] { return peer.RecordCount() >= sent; }, 60s)) {
    state.SkipWithError("peer did not receive every message in time");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * payload.size()));
  cli->Close();
}
BENCHMARK(BM_PublishToPeer)->Arg(1024)->Arg(64)->Iterations(200000)->UseRealTime();

// Heap held by a full queue: 10000 messages published while the broker is down.
void BM_QueuedMessageMemory(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  double per_message = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cli = StartClient(rill_broker::Peer::FreePort(), true);
    std::this_thread::sleep_for(50ms);  // let the client's tasks settle their own allocations
    state.ResumeTiming();
    const auto before = mallinfo2().uordblks;
    for (std::size_t i = 0; i < rill::Client::kQueueLen; ++i) {
      cli->Publish(rill::NewMessage("logging", "logs.glimpsor.0123456789abcdef", payload));
    }
    const auto after = mallinfo2().uordblks;
    per_message = static_cast<double>(after - before) / rill::Client::kQueueLen;
    state.PauseTiming();
    cli->Close();
    state.ResumeTiming();
  }
  state.counters["heap_bytes_per_message"] = per_message;
}
BENCHMARK(BM_QueuedMessageMemory)->Arg(1024)->Arg(0)->Iterations(3);

}  // namespace

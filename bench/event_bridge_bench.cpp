// The event bridge on its hottest path: a "transcript-update" emitted through the backend listeners, mapped by
// the bridge (the active meeting read from the process-wide session owner), built with its sequence number and
// published to a bus with 4 subscribers, who each take their copy. Goal: under 5 µs an event.
#include <benchmark/benchmark.h>

#include <vector>

#include "gateway/lifecycle/event_bus.h"
#include "gateway/events/bridge.h"
#include "shell/shell.h"
#include "util/json.h"

namespace {

using namespace corvane;
using namespace corvane::gateway;

void BM_TranscriptUpdateToFourSubscribers(benchmark::State& state) {
  shell::BackendListeners listeners;
  EventBus bus;
  std::vector<BusReceiver> receivers;
  for (int i = 0; i < 4; ++i) receivers.push_back(bus.subscribe());
  const auto ids = events::spawn_event_bridge(listeners, bus);
  const util::OrderedJson payload = {{"text", "and then we agreed on the date"}, {"timestamp", 12.5},
                                     {"isPartial", false}, {"sequenceId", 42}};
  std::size_t received = 0;
  for (auto _ : state) {
    listeners.notify("transcript-update", payload);
    for (auto& receiver : receivers) received += receiver.try_receive().has_value() ? 1 : 0;
  }
  for (const auto id : ids) listeners.unlisten(id);
  if (received != static_cast<std::size_t>(state.iterations()) * receivers.size()) state.SkipWithError("events lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TranscriptUpdateToFourSubscribers);

}  // namespace

BENCHMARK_MAIN();

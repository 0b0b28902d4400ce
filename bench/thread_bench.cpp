// The cost of a short-lived thread per connection: create a thread object, run an empty body and
// wait for its end, with the cache of ended kernel threads on and off, at the client threads'
// stack size and at the platform's default.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "rtl/thread.h"

namespace {

using orva::rtl::TThread;

constexpr std::size_t kClientStack = 256 * 1024;

class EmptyThread : public TThread {
 public:
  explicit EmptyThread(std::size_t stack_size) : TThread(true, stack_size) { Resume(); }
  ~EmptyThread() override { WaitFor(); }

 protected:
  void Execute() override {}
};

void CreateRunJoin(benchmark::State& state, std::size_t idle_limit) {
  TThread::SetIdleThreadLimit(idle_limit);
  auto stack_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    EmptyThread thread(stack_size);
    benchmark::DoNotOptimize(thread.WaitFor());
  }
  TThread::SetIdleThreadLimit(8);
}

void BM_ThreadCached(benchmark::State& state) { CreateRunJoin(state, 8); }
void BM_ThreadUncached(benchmark::State& state) { CreateRunJoin(state, 0); }

BENCHMARK(BM_ThreadCached)->Arg(kClientStack)->Arg(0)->UseRealTime();
BENCHMARK(BM_ThreadUncached)->Arg(kClientStack)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The main of the Google Benchmark programs: as the library's own, with the output format asked for
// (--benchmark_format), but it fails (status 1) when a case reported an error or no case matched
// the filter, so that a benchmark that stopped working does not pass its smoke run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

// The display reporter the flags ask for, noting the runs that reported an error.
class ErrorNoting final : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) errors_ += run.error_occurred ? 1 : 0;
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }
  int errors() const { return errors_; }

 private:
  // Kept by the library for the whole run.
  benchmark::BenchmarkReporter* shown_ = benchmark::CreateDefaultDisplayReporter();
  int errors_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNoting reporter;
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.errors() > 0) {
    std::fprintf(stderr, "%d benchmark run(s) reported an error\n", reporter.errors());
    return 1;
  }
  return matched == 0 ? 1 : 0;
}

// `olvek bench`: times the work consensus asks of every participant (DeDE
// proofs, both Vozada256 variants, mining, transaction checks), prints a
// table with a summary and can save the figures as a JSON report.
//
// The measuring functions and the formatting functions are separate, so the
// table and the report can be produced from figures that were never measured.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_error.h"

namespace olvek::cli {

// One measured operation. Times are milliseconds.
struct BenchResult {
  std::string operation;
  uint32_t iterations = 0;  // timed runs; for mining_hashrate the hashes
  double total_ms = 0;
  double mean_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  double p50_ms = 0;
  double p95_ms = 0;
  double p99_ms = 0;
  double throughput = 0;  // operations per second
};

// One run of the suite.
struct BenchReport {
  std::string timestamp;  // RFC 3339, UTC, when the run started
  std::string hostname;
  std::string cpu_info;
  std::string compiler_version;  // kept in the file's layout, always empty
  std::string olvek_version = "0.1.0";
  std::vector<BenchResult> results;

  // Pretty JSON, two blanks per level, no final line break. Non-finite
  // numbers are written as null.
  std::string to_pretty_json() const;

  // Creates the missing directories above `path` and writes the report there,
  // replacing any file of that name. A failure names the directory or the
  // file it could not make.
  CommandResult save(const std::filesystem::path& path) const;
};

// How long the mining benchmark hashes (it always finishes its last batch).
inline constexpr std::chrono::milliseconds kMiningBenchTime{5000};

// The `bench` command. A count of 0 is refused: no benchmark would have a
// sample to report.
CommandResult bench_command(uint32_t count, bool save, bool testnet, std::FILE* out = stdout,
                            std::chrono::nanoseconds mining_time = kMiningBenchTime);

// Prints the progress lines to `out` and runs the five benchmarks in order.
BenchReport run_all_benchmarks(uint32_t count, std::FILE* out = stdout,
                               std::chrono::nanoseconds mining_time = kMiningBenchTime);

// Runs `operation` three times untimed, then `iterations` times timed.
BenchResult bench_operation(std::string name, uint32_t iterations, const std::function<void()>& operation);

// Hashes batches of 1000 mining steps until `duration` has passed (at least
// one batch).
BenchResult bench_mining_hashrate(std::chrono::nanoseconds duration);

// The statistics of timed runs, in milliseconds, in any order (at least one).
BenchResult result_from_samples(std::string name, std::vector<double> samples_ms);

// The mining result: every time figure is milliseconds per hash.
BenchResult hashrate_result(uint64_t hashes, double elapsed_seconds);

// The table and, when a "dede_proof" result exists, the summary.
std::string format_results(const BenchReport& report);

// The processor's model name from the file, or "Unknown CPU" when the file
// cannot be read as UTF-8 text or names no model.
std::string read_cpu_info(const std::filesystem::path& path = "/proc/cpuinfo");

// The processor's model name from the text of /proc/cpuinfo, or "Unknown CPU".
std::string cpu_model_from_cpuinfo(std::string_view cpuinfo);

// `time` in RFC 3339 with "+00:00" and 0, 3, 6 or 9 digits of fraction.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// "results-%Y-%m-%d-%H%M%S.json" of `time` in UTC.
std::string report_file_name(std::chrono::system_clock::time_point time);

}  // namespace olvek::cli

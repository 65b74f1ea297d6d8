/*
 * Measures and reports the benchmark suite. bench_command refuses a zero count, prints the banner
 * and hands off to run_all_benchmarks, which stamps the report with time, host and CPU, then runs
 * five benchmarks in a fixed order and prints a progress line around each. Four of them go through
 * bench_operation, whose untimed warm-ups and timed samples become statistics in
 * result_from_samples. Mining instead hashes for a set time, and hashrate_result turns that into a
 * single rate. format_results draws the box table and summary from the report alone, and
 * BenchReport::save writes its pretty JSON under the data directory.
 */
#include "cli/bench.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <new>

#include "cli/banner.h"
#include "cli/data_dir.h"
#include "cli/formatted.h"
#include "cli/mining.h"
#include "core/bytes.h"
#include "core/dede.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "core/wallet.h"

namespace olvek::cli {

using core::is_utf8;
using core::lossy_utf8;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWarmUpRuns = 3;
constexpr uint32_t kFullHashRunLimit = 50;  // the two benchmarks that run a 4 MiB hash each time
constexpr uint64_t kMiningBatch = 1000;     // a whole number of searches on 1, 4 or 8 lanes
// Inner width of the frame in columns: a head line spends 2 + 6 + 60 of them, and a results row
// spends 22 + 10 + 10 + 10 + 12 plus four dividers, so both meet the same right edge.
constexpr size_t kTableWidth = 68;
// Longest host or CPU value in bytes; 55 stays under the 60 columns a head line gives its value.
constexpr size_t kHeadValueBytes = 55;
// Bytes kept of an operation name, which is then padded to as many columns.
constexpr size_t kOperationBytes = 20;

// Where the mining benchmark leaves a byte of its hashes, so that no call is
// optimised away.
volatile uint8_t mining_sink;

void write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// The longest prefix of at most `max_bytes` bytes that ends on a whole character.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  // When text[max_bytes] is a continuation byte (10xxxxxx), cutting there would split a character,
  // so end steps back to that character's lead byte. Example: "a" followed by a two-byte
  // character, with max_bytes 2: text[2] is a continuation byte, end becomes 1, and the result is
  // "a".
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `text` followed by blanks up to `columns` characters (code points).
std::string padded(std::string_view text, size_t columns) {
  size_t characters = 0;
  // Counts every byte that is not a continuation byte, so a three-byte "─" counts as one column;
  // text already wider than `columns` is returned uncut.
  for (char c : text) characters += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  std::string line(text);
  if (characters < columns) line.append(columns - characters, ' ');
  return line;
}

std::string hostname() {
  char name[256] = {};
  // The buffer is zeroed and one byte less than its size is passed, so the name stays terminated
  // even when the call cuts it; any failure gives "unknown".
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return lossy_utf8(name);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kBlanks);
  // Empty or all-blank text gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A rule across the table: `left`, 68 "─", `right`.
std::string table_rule(std::string_view left, std::string_view right) {
  return " " + std::string(left) + repeated("─", kTableWidth) + std::string(right) + "\n";
}

// "Date:", "Host:" or "CPU:" and its value, closed at the frame's edge.
std::string table_head_line(std::string_view label, std::string_view value) {
  constexpr size_t kLabelColumns = 8;  // two blanks, the label, blanks up to the value
  // Example: "CPU:" is padded to 6 columns and the value to 60, so 2 + 6 + 60 fills the 68-column
  // frame before the closing bar.
  return " │  " + padded(label, kLabelColumns - 2) + padded(value, kTableWidth - kLabelColumns) + "│\n";
}

// Per second with one decimal and "M/s", "k/s" or "/s ", nine columns.
std::string throughput_cell(double per_second) {
  // Example: 2,500 per second prints "   2.5k/s"; below 1,000 the unit "/s" takes a trailing blank
  // so every cell is nine columns wide.
  if (per_second >= 1e6) return formatted("%6.1fM/s", per_second / 1e6);
  if (per_second >= 1e3) return formatted("%6.1fk/s", per_second / 1e3);
  return formatted("%6.1f/s ", per_second);
}

std::string table_row(const BenchResult& result) {
  // The cells line up with the header's divider: 22 columns for the name, ten for each time ("
  // %6.2fms "), and twelve for the rate (two blanks, nine columns, one blank).
  return " │  " + padded(utf8_prefix(result.operation, kOperationBytes), kOperationBytes) + "│" +
         formatted(" %6.2fms │ %6.2fms │ %6.2fms │", result.mean_ms, result.p50_ms, result.p99_ms) + "  " +
         throughput_cell(result.throughput) + " │\n";
}

const BenchResult* find_result(const BenchReport& report, std::string_view operation) {
  for (const BenchResult& result : report.results) {
    // The first result with that name wins; null when there is none.
    if (result.operation == operation) return &result;
  }
  return nullptr;
}

std::string summary(const BenchReport& report) {
  const BenchResult* proof = find_result(report, "dede_proof");
  // Without a dede_proof result there is no summary at all, not even its heading.
  if (!proof) return {};
  std::string text = "\n 📊 Summary:\n";
  text += formatted("    • DeDE proof computation: %.1fms mean\n", proof->mean_ms);
  // Both lines print the same figure, the proof's mean.
  text += formatted("    • Theoretical tx finality: %.1fms (local only)\n", proof->mean_ms);
  if (const BenchResult* mining = find_result(report, "mining_hashrate")) {
    double rate = mining->throughput;
    // Rates of 1,000 and above print in kH/s: 1,500 H/s becomes "1.50 kH/s".
    text += rate >= 1000 ? formatted("    • Mining hashrate: %.2f kH/s\n", rate / 1000)
                         : formatted("    • Mining hashrate: %.2f H/s\n", rate);
  }
  // The verdict compares the 99th percentile, not the mean, against 100 ms.
  text += proof->p99_ms < 100 ? "    ✓ DeDE proof < 100ms (p99) — claim VALIDATED\n"
                              : "    ✗ DeDE proof >= 100ms (p99) — claim needs adjustment\n";
  return text;
}

// The shortest decimal form that reads back to the same double; null when
// the value is not finite, which JSON cannot carry.
void write_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    core::write_json_null(out);
    return;
  }
  char digits[32];
  // to_chars with no format gives the shortest text that parses back to the same double, so 0.1
  // prints as "0.1".
  auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

// One "key": value line of a pretty object; the caller ends the previous line.
template <class Write>
void pretty_member(std::string& out, std::string_view indent, std::string_view key, bool first, Write&& write_value) {
  // Each member writes its own separator in front, so only the closing line break is left to the
  // caller: members a and b give {, a line break, "a": 1, comma, a line break, "b": 2, a line
  // break, }.
  out += first ? "\n" : ",\n";
  out += indent;
  core::json_write(out, key);
  out += ": ";
  write_value();
}

void write_result_json(std::string& out, const BenchResult& r) {
  // Members sit six blanks in and the object four, one level inside the results array, which
  // to_pretty_json indents by two.
  constexpr std::string_view kIndent = "      ";
  out += "    {";
  pretty_member(out, kIndent, "operation", true, [&] { core::json_write(out, r.operation); });
  pretty_member(out, kIndent, "iterations", false, [&] { core::json_write(out, r.iterations); });
  const std::pair<std::string_view, double> figures[] = {
      {"total_ms", r.total_ms}, {"mean_ms", r.mean_ms}, {"min_ms", r.min_ms}, {"max_ms", r.max_ms},
      {"p50_ms", r.p50_ms},     {"p95_ms", r.p95_ms},   {"p99_ms", r.p99_ms}, {"throughput", r.throughput},
  };
  for (const auto& figure : figures) {
    pretty_member(out, kIndent, figure.first, false, [&] { write_json_double(out, figure.second); });
  }
  out += "\n    }";
}

void write_results_json(std::string& out, const std::vector<BenchResult>& results) {
  // An empty list stays on one line as "[]".
  if (results.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  for (size_t i = 0; i < results.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    write_result_json(out, results[i]);
  }
  out += "\n  ]";
}

// Each call builds and proves a fresh transfer between the two wallets; only `sequence` varies
// between calls.
core::Transaction benchmark_transaction(const core::Wallet& signer, const core::Wallet& recipient, uint64_t sequence) {
  core::TxBuilder builder{.data = {},
                          .signer = &signer.signing_key,
                          .recipient = recipient.public_key(),
                          .amount = 1'000'000,
                          .fee = 1,
                          .sequence = sequence,
                          .prev_tx_hash = {}};
  // Empty data is within every limit, so building cannot fail.
  return core::TxBuilder::build_and_prove(std::move(builder)).value();
}

BenchResult bench_dede_proof(uint32_t count) {
  // The wallets are generated before timing starts, so only building and proving the transaction
  // is measured, always with sequence 1.
  core::Wallet signer = core::Wallet::generate(), recipient = core::Wallet::generate();
  return bench_operation("dede_proof", std::min(count, kFullHashRunLimit),
                         [&] { (void)benchmark_transaction(signer, recipient, 1); });
}

// Capped like the proof benchmark: a count of 200 still times 50 runs.
BenchResult bench_vozada256_full(uint32_t count) {
  static constexpr std::string_view kSeed = "benchmark_seed_for_vozada256_testing";
  return bench_operation("vozada256_full", std::min(count, kFullHashRunLimit),
                         [] { (void)core::Vozada256::hash(core::as_bytes(kSeed), 2000); });
}

BenchResult bench_vozada256_fast(uint32_t count) {
  static constexpr std::string_view kSeed = "benchmark_seed_for_vozada256_fast_testing";
  // Not capped: every requested run is timed.
  return bench_operation("vozada256_fast", count,
                         [] { (void)core::Vozada256::hash_fast(core::as_bytes(kSeed), 1000); });
}

BenchResult bench_tx_validation(uint32_t count) {
  core::Wallet signer = core::Wallet::generate(), recipient = core::Wallet::generate();
  // All transactions are built before timing, with sequences 1 to count, so the timed runs only
  // check signatures and proofs. With a large count, this is where memory can run out, and
  // bench_command reports it.
  std::vector<core::Transaction> prepared;
  prepared.reserve(count);
  for (uint32_t k = 0; k < count; ++k) prepared.push_back(benchmark_transaction(signer, recipient, uint64_t{k} + 1));
  uint64_t runs = 0;
  return bench_operation("tx_validation", count, [&] {
    // runs also advances during the three warm-ups, so the first timed run uses index 3 % count;
    // with count 1, every run checks the same transaction.
    const core::Transaction& tx = prepared[runs++ % count];
    (void)tx.verify_signature();
    (void)core::DedeVerifier::verify(tx);
  });
}

std::string hash_rate(double per_second) {
  // Example: 2,345,000 per second prints "2.35 MH/s".
  if (per_second >= 1e6) return formatted("%.2f MH/s", per_second / 1e6);
  if (per_second >= 1e3) return formatted("%.2f kH/s", per_second / 1e3);
  return formatted("%.2f H/s", per_second);
}

std::string strftime_utc(std::chrono::system_clock::time_point time, const char* pattern) {
  // Seconds are floored first, so the calendar fields are those of the whole second, read in UTC
  // by gmtime_r.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm calendar{};
  ::gmtime_r(&seconds, &calendar);
  char text[64];
  // strftime returns 0 when the result would not fit in 64 bytes, which yields an empty string.
  size_t length = std::strftime(text, sizeof text, pattern, &calendar);
  return std::string(text, length);
}

}  // namespace

// Needs at least one sample, since front, back and runs - 1 are used unchecked.
BenchResult result_from_samples(std::string name, std::vector<double> samples_ms) {
  std::sort(samples_ms.begin(), samples_ms.end());
  size_t runs = samples_ms.size();
  auto percentile = [&](double q) {
    // Nearest rank by truncation: with 50 runs, p50 is index 25 (the 26th smallest) and p99 is
    // 49.5 cut to 49, the maximum.
    auto index = static_cast<size_t>(static_cast<double>(runs) * q);
    return samples_ms[std::min(index, runs - 1)];
  };
  BenchResult result{.operation = std::move(name), .iterations = static_cast<uint32_t>(runs)};
  for (double sample : samples_ms) result.total_ms += sample;
  result.mean_ms = result.total_ms / static_cast<double>(runs);
  result.min_ms = samples_ms.front();
  result.max_ms = samples_ms.back();
  result.p50_ms = percentile(0.5);
  result.p95_ms = percentile(0.95);
  result.p99_ms = percentile(0.99);
  // Operations per second from the mean: 2 ms gives 500. A mean of 0 gives infinity, which the
  // JSON report writes as null.
  result.throughput = 1000.0 / result.mean_ms;
  return result;
}

BenchResult hashrate_result(uint64_t hashes, double elapsed_seconds) {
  // Example: 10,000 hashes in 5 s give 5,000 ms in total, 0.5 ms per hash in every time field, and
  // a throughput of 2,000.
  double total_ms = elapsed_seconds * 1000.0;
  double per_hash_ms = total_ms / static_cast<double>(hashes);
  return BenchResult{.operation = "mining_hashrate",
                     .iterations = static_cast<uint32_t>(hashes),
                     .total_ms = total_ms,
                     .mean_ms = per_hash_ms,
                     .min_ms = per_hash_ms,
                     .max_ms = per_hash_ms,
                     .p50_ms = per_hash_ms,
                     .p95_ms = per_hash_ms,
                     .p99_ms = per_hash_ms,
                     .throughput = static_cast<double>(hashes) / elapsed_seconds};
}

BenchResult bench_operation(std::string name, uint32_t iterations, const std::function<void()>& operation) {
  // Warm-ups run first and are never sampled, so their cost stays out of the statistics.
  for (uint32_t i = 0; i < kWarmUpRuns; ++i) operation();
  std::vector<double> samples;
  samples.reserve(iterations);
  for (uint32_t i = 0; i < iterations; ++i) {
    Clock::time_point start = Clock::now();
    operation();
    // Each sample is one run on the steady clock, converted from seconds to milliseconds.
    samples.push_back(elapsed_seconds(Clock::now() - start) * 1000.0);
  }
  return result_from_samples(std::move(name), std::move(samples));
}

BenchResult bench_mining_hashrate(std::chrono::nanoseconds duration) {
  static constexpr std::string_view kHeader = "benchmark_block_header_data_12345678";
  core::Bytes input(kHeader.begin(), kHeader.end());
  input.resize(kHeader.size() + 8);  // the nonce's place
  // The miners' own search, so the figure is what a mining thread reaches.
  NonceSearch search(0);
  std::atomic<uint64_t> hashes{0};
  uint8_t seen = 0;
  Clock::time_point start = Clock::now();
  // At least one batch, so the rate never divides by zero hashes.
  do {
    const uint64_t batch_end = hashes.load() + kMiningBatch;
    while (hashes.load() < batch_end) {
      // The loop watches the same counter it hands to hash_next, so a batch ends once that counter
      // reaches batch_end; a batch is a count of hashes, not of calls.
      NonceSearch::Batch batch = search.hash_next(input, kHeader.size(), hashes);
      // XOR of the first byte of every hash, stored in the volatile sink below so the results
      // count as used.
      for (const core::Hash32& hash : batch.hashes) seen ^= hash[0];
    }
  } while (Clock::now() - start < duration);
  // Elapsed time is taken after the last batch, so it covers every counted hash.
  double elapsed = elapsed_seconds(Clock::now() - start);
  mining_sink = seen;
  return hashrate_result(hashes.load(), elapsed);
}

BenchReport run_all_benchmarks(uint32_t count, std::FILE* out, std::chrono::nanoseconds mining_time) {
  BenchReport report;
  // The timestamp is taken before any benchmark runs.
  report.timestamp = rfc3339_utc(std::chrono::system_clock::now());
  report.hostname = hostname();
  report.cpu_info = read_cpu_info();
  write(out, " ⏱  Running OLVEK benchmarks...\n\n");
  write(out, formatted(" Iterations: %u\n", count));
  write(out, " CPU: " + report.cpu_info + "\n\n");
  // Makes an outcome formatter with the given precision: 2 gives "mean: 1.23ms".
  auto mean_with = [](int decimals) {
    return [decimals](const BenchResult& r) { return formatted("mean: %.*fms", decimals, r.mean_ms); };
  };
  const struct {
    std::string_view prompt;
    std::function<BenchResult()> run;
    std::function<std::string(const BenchResult&)> outcome;
  } benchmarks[] = {
      {" [1/5] DeDE proof computation... ", [&] { return bench_dede_proof(count); }, mean_with(2)},
      {" [2/5] SEQUAL-256 (4MB)... ", [&] { return bench_vozada256_full(count); }, mean_with(2)},
      {" [3/5] SEQUAL-256 (256KB)... ", [&] { return bench_vozada256_fast(count); }, mean_with(3)},
      {" [4/5] Mining hashrate (5s)... ", [&] { return bench_mining_hashrate(mining_time); },
       [](const BenchResult& r) { return hash_rate(r.throughput); }},
      {" [5/5] TX validation... ", [&] { return bench_tx_validation(count); }, mean_with(3)},
  };
  for (const auto& benchmark : benchmarks) {
    write(out, benchmark.prompt);
    std::fflush(out);  // the prompt stands while the benchmark runs
    // The outcome formatter reads the result just appended.
    report.results.push_back(benchmark.run());
    write(out, "✓  " + benchmark.outcome(report.results.back()) + "\n");
  }
  write(out, "\n");
  return report;
}

std::string format_results(const BenchReport& report) {
  std::string text = table_rule("┌", "┐");
  text += " │  OLVEK Benchmark Results                                           │\n";
  text += table_rule("├", "┤");
  // 19 bytes keep the date and time to the second, and drop the fraction and the "+00:00" that
  // rfc3339_utc appends.
  text += table_head_line("Date:", utf8_prefix(report.timestamp, 19));
  text += table_head_line("Host:", utf8_prefix(report.hostname, kHeadValueBytes));
  text += table_head_line("CPU:", utf8_prefix(report.cpu_info, kHeadValueBytes));
  text += table_rule("├", "┤");
  text += " │  Operation           │  Mean    │  p50     │  p99     │  Throughput│\n";
  // Divider widths 22, 10, 10, 10 and 12 match the cells table_row writes.
  text += " ├" + repeated("─", 22) + "┼" + repeated("─", 10) + "┼" + repeated("─", 10) + "┼" + repeated("─", 10) + "┼" +
          repeated("─", 12) + "┤\n";
  for (const BenchResult& result : report.results) text += table_row(result);
  text += table_rule("└", "┘");
  text += summary(report);
  return text;
}

std::string BenchReport::to_pretty_json() const {
  constexpr std::string_view kIndent = "  ";
  // Members come in a fixed order with results last; compiler_version is written even when empty.
  std::string out = "{";
  pretty_member(out, kIndent, "timestamp", true, [&] { core::json_write(out, timestamp); });
  pretty_member(out, kIndent, "hostname", false, [&] { core::json_write(out, hostname); });
  pretty_member(out, kIndent, "cpu_info", false, [&] { core::json_write(out, cpu_info); });
  pretty_member(out, kIndent, "compiler_version", false, [&] { core::json_write(out, compiler_version); });
  pretty_member(out, kIndent, "olvek_version", false, [&] { core::json_write(out, olvek_version); });
  pretty_member(out, kIndent, "results", false, [&] { write_results_json(out, results); });
  out += "\n}";
  return out;
}

CommandResult BenchReport::save(const std::filesystem::path& path) const {
  // The parent directory is created first, and its failure is returned as it is.
  if (CommandResult done = create_private_directories(path.parent_path()); !done) return done;
  // The report goes through a sibling path with ".tmp" appended, which replace_file receives
  // together with the final path.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  core::FileWriteResult saved = core::replace_file(path, temporary, core::as_bytes(to_pretty_json()));
  if (!saved)
    return CommandError{"Failed to save benchmark report " + path.string() + ": " + saved.error().error.text, {}};
  return {};
}

std::string read_cpu_info(const std::filesystem::path& path) {
  core::IoResult<std::string> text = core::read_file(path);
  // Read as text: a file that is not UTF-8 counts as unreadable.
  if (!text || !is_utf8(*text)) return "Unknown CPU";
  return cpu_model_from_cpuinfo(*text);
}

std::string cpu_model_from_cpuinfo(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    size_t end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    // Splits on line feeds; a last line without one takes the rest of the text, and a trailing
    // carriage return is dropped.
    cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    // Only the first line starting with "model name" that has a colon counts. Its value runs from
    // that colon to the next one, if any, and is trimmed: "model name\t: ABC 9" gives "ABC 9".
    if (line.starts_with("model name") && colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      return std::string(trimmed(value.substr(0, value.find(':'))));
    }
  }
  // Empty text, or text with no such line, gives the same fallback as an unreadable file.
  return "Unknown CPU";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  // Nanoseconds past the whole second.
  auto fraction =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time - std::chrono::floor<std::chrono::seconds>(time));
  std::string text = strftime_utc(time, "%Y-%m-%dT%H:%M:%S");
  // As few digits as show the clock's value exactly: none, 3, 6 or 9.
  if (long long value = fraction.count(); value != 0) {
    int digits = 9;
    // Strips groups of three trailing zeros but keeps at least three digits. 250,000,000 ns
    // becomes 250 and prints ".250"; 1,500 ns has no zero group and prints ".000001500".
    for (; digits > 3 && value % 1000 == 0; digits -= 3) value /= 1000;
    text += formatted(".%0*lld", digits, value);
  }
  return text + "+00:00";
}

std::string report_file_name(std::chrono::system_clock::time_point time) {
  // Hours, minutes and seconds run together with no colons, so 12:03:04 gives "120304".
  return "results-" + strftime_utc(time, "%Y-%m-%d-%H%M%S") + ".json";
}

CommandResult bench_command(uint32_t count, bool save, bool testnet, std::FILE* out,
                            std::chrono::nanoseconds mining_time) {
  // Checked before any output, so a refused count prints nothing.
  if (count == 0) return CommandError{"--count must be at least 1: a benchmark needs one timed run", {}};
  write(out, banner(testnet));
  write(out, " OLVEK Performance Benchmarks\n " + repeated("─", 45) + "\n\n");
  BenchReport report;
  try {
    report = run_all_benchmarks(count, out, mining_time);
  } catch (const std::bad_alloc&) {
    // Only the run itself is guarded; a memory failure there becomes a command error naming the
    // count.
    return CommandError{formatted("not enough memory to benchmark %u iterations", count), {}};
  }
  write(out, format_results(report));
  if (save) {
    std::filesystem::path path =
        get_data_dir(testnet) / "benchmarks" / report_file_name(std::chrono::system_clock::now());
    // A failed save returns its error after the table has already been printed.
    if (CommandResult done = report.save(path); !done) return done;
    write(out, "\n 💾 Results saved to: " + path.string() + "\n");
  }
  write(out, "\n");
  return {};
}

}  // namespace olvek::cli

// The bench command: its statistics, report file, table and refusals from
// fixed figures, and one short real run for the order and shape of the suite.
#include "cli/bench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "cli_test_home.h"
#include "cli_test_text.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// What `run` writes to its stream.
template <class Run>
std::string output_of(Run&& run) {
  // open_memstream gives a stream whose output grows a heap buffer. The buffer and size variables
  // are set by the stream, not by this code.
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  run(out);
  // The buffer and size are brought up to date only on flush or close, so the stream must be
  // closed before they are read.
  std::fclose(out);
  std::string text(buffer, size);
  // The stream allocated the buffer, so the caller frees it once the bytes are copied.
  std::free(buffer);
  return text;
}

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx). A
// three-byte "─" therefore counts once, which lets frame lines be compared by visible width.
size_t code_points(const std::string& line) {
  size_t count = 0;
  for (char c : line) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Builds a result from the four figures the table and summary print: mean, p50, p99 and
// throughput. The others follow from them: 100 iterations, total = mean × 100, min = p50 / 2, max
// = p99 × 2, p95 = p99.
BenchResult figures(std::string operation, double mean, double p50, double p99, double throughput) {
  return BenchResult{.operation = std::move(operation),
                     .iterations = 100,
                     .total_ms = mean * 100,
                     .mean_ms = mean,
                     .min_ms = p50 / 2,
                     .max_ms = p99 * 2,
                     .p50_ms = p50,
                     .p95_ms = p99,
                     .p99_ms = p99,
                     .throughput = throughput};
}

// The expected percentiles match index floor(n × p) into the ascending samples. For 100 samples
// that is indices 50, 95 and 99, giving 51, 96 and 100. For two samples every percentile lands on
// index 1, the larger value.
TEST(BenchStatisticsTest, PercentilesIndexTheSortedSamples) {
  std::vector<double> hundred, fifty;
  // Descending input, so the statistics must sort before indexing.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  for (int i = 1; i <= 50; ++i) fifty.push_back(i);
  const struct {
    const char* name;
    std::vector<double> samples;
    double total, min, max, p50, p95, p99;
  } cases[] = {
      {"one run", {5}, 5, 5, 5, 5, 5, 5},
      {"two runs take the larger", {3, 1}, 4, 1, 3, 3, 3, 3},
      {"100 runs: indices 50, 95, 99", hundred, 5050, 1, 100, 51, 96, 100},
      {"50 runs: indices 25, 47, 49", fifty, 1275, 1, 50, 26, 48, 50},
      // Summed smallest first the two ones survive; in the given order each
      // would vanish into 1e16.
      {"summed smallest first", {1e16, 1, 1}, 1e16 + 2, 1, 1e16, 1, 1e16, 1e16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchResult r = result_from_samples("op", c.samples);
    EXPECT_EQ(r.operation, "op");
    EXPECT_EQ(r.iterations, c.samples.size());
    // Totals are compared exactly. 1e16 + 1 rounds back to 1e16 because doubles there are 2 apart,
    // so only adding the ones first gives 1e16 + 2.
    EXPECT_EQ(r.total_ms, c.total);
    EXPECT_EQ(r.mean_ms, c.total / static_cast<double>(c.samples.size()));
    EXPECT_EQ(r.min_ms, c.min);
    EXPECT_EQ(r.max_ms, c.max);
    EXPECT_EQ(r.p50_ms, c.p50);
    EXPECT_EQ(r.p95_ms, c.p95);
    EXPECT_EQ(r.p99_ms, c.p99);
    // Throughput is runs per second from the mean in milliseconds: a 5 ms mean gives 200.
    EXPECT_EQ(r.throughput, 1000 / r.mean_ms);
  }
}

TEST(BenchStatisticsTest, MiningFiguresAreMillisecondsPerHash) {
  // 3000 hashes in 1.5 s: the total is 1500 ms, each per-run figure is 1500 / 3000 = 0.5 ms, and
  // throughput is 3000 / 1.5 = 2000.
  BenchResult r = hashrate_result(3000, 1.5);
  EXPECT_EQ(r.operation, "mining_hashrate");
  EXPECT_EQ(r.iterations, 3000u);
  EXPECT_EQ(r.total_ms, 1500);
  for (double per_hash : {r.mean_ms, r.min_ms, r.max_ms, r.p50_ms, r.p95_ms, r.p99_ms}) EXPECT_EQ(per_hash, 0.5);
  EXPECT_EQ(r.throughput, 2000);
}

TEST(BenchReportTest, PrettyJsonHasEveryKeyInOrder) {
  // NaN and infinity have no JSON form, and both are expected to be written as null.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  BenchReport report;
  report.timestamp = "2024-03-05T07:08:09.123456+00:00";
  report.hostname = "box \"7\"\\\n\x01";
  report.cpu_info = "Ünïcode CPU";
  // Aggregate order follows the fields: operation, iterations, total, mean, min, max, p50, p95,
  // p99, throughput. Doubles are expected in the shortest form that reads back the same: 1e+21,
  // 5e-324, and 5000/3000 as 1.6666666666666667.
  report.results = {
      BenchResult{"dede_proof", 50, 1810.5, 36.21, 0.1, 1e21, 5e-324, kNaN, kInfinity, 27.6},
      BenchResult{"mining_hashrate", 3000, 5000, 5000.0 / 3000, 2, -0.25, 0, 1, 3, 600},
  };
  EXPECT_EQ(report.to_pretty_json(),
            "{\n"
            "  \"timestamp\": \"2024-03-05T07:08:09.123456+00:00\",\n"
            "  \"hostname\": \"box \\\"7\\\"\\\\\\n\\u0001\",\n"
            "  \"cpu_info\": \"Ünïcode CPU\",\n"
            "  \"compiler_version\": \"\",\n"
            "  \"olvek_version\": \"0.1.0\",\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"operation\": \"dede_proof\",\n"
            "      \"iterations\": 50,\n"
            "      \"total_ms\": 1810.5,\n"
            "      \"mean_ms\": 36.21,\n"
            "      \"min_ms\": 0.1,\n"
            "      \"max_ms\": 1e+21,\n"
            "      \"p50_ms\": 5e-324,\n"
            "      \"p95_ms\": null,\n"
            "      \"p99_ms\": null,\n"
            "      \"throughput\": 27.6\n"
            "    },\n"
            "    {\n"
            "      \"operation\": \"mining_hashrate\",\n"
            "      \"iterations\": 3000,\n"
            "      \"total_ms\": 5000,\n"
            "      \"mean_ms\": 1.6666666666666667,\n"
            "      \"min_ms\": 2,\n"
            "      \"max_ms\": -0.25,\n"
            "      \"p50_ms\": 0,\n"
            "      \"p95_ms\": 1,\n"
            "      \"p99_ms\": 3,\n"
            "      \"throughput\": 600\n"
            "    }\n"
            "  ]\n"
            "}");

  report.results.clear();
  std::string empty = report.to_pretty_json();
  // With no results the array closes on the same line as "[" rather than on a line of its own.
  EXPECT_EQ(empty.substr(empty.find("  \"results\"")), "  \"results\": []\n}");
}

TEST(BenchReportTest, SaveCreatesDirectoriesAndReplacesAnOldFile) {
  TestHome home;
  BenchReport report;
  report.timestamp = "2024-03-05T07:08:09+00:00";
  report.results = {figures("vozada256_fast", 2.25, 2.2, 2.5, 444)};
  fs::path path = home.path / "data" / "benchmarks" / "results.json";
  // The first save has to create both data and benchmarks under the home directory.
  ASSERT_TRUE(report.save(path));
  EXPECT_EQ(file_bytes(path), report.to_pretty_json());

  report.hostname = "second";
  // A second save to the same path overwrites the file with the new contents.
  ASSERT_TRUE(report.save(path));
  EXPECT_EQ(file_bytes(path), report.to_pretty_json());

  // Each failure names what it could not make.
  std::ofstream(home.path / "plain") << "a file, not a directory";
  // A regular file in the path makes creating the directory below it fail with ENOTDIR (20 on
  // Linux). The error names the directory it tried to make, not the report file.
  CommandResult refused = report.save(home.path / "plain" / "benchmarks" / "results.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), "Failed to create directory " + (home.path / "plain" / "benchmarks").string() +
                                          ": Not a directory (os error 20)");
  // A directory at the report's own path makes the write fail with EISDIR (21 on Linux).
  fs::create_directories(home.path / "taken.json");
  CommandResult unwritten = report.save(home.path / "taken.json");
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().report(), "Failed to save benchmark report " + (home.path / "taken.json").string() +
                                            ": Is a directory (os error 21)");
}

TEST(BenchReportTest, TimesInTheFileNameAndTimestampAreUtc) {
  const sys_days day = std::chrono::year{2024} / 3 / 5;
  const auto at = day + 7h + 8min + 9s;
  EXPECT_EQ(report_file_name(at), "results-2024-03-05-070809.json");
  // The file name keeps whole seconds only, so 999 ms later still gives the same name.
  EXPECT_EQ(report_file_name(at + 999ms), "results-2024-03-05-070809.json");
  // A second date with different digits in every field checks the zero-padded year, month, day and
  // time.
  EXPECT_EQ(report_file_name(sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s),
            "results-1999-12-31-235959.json");

  // The fraction is written in groups of three digits (milliseconds, microseconds or nanoseconds),
  // the shortest group that shows it exactly. 120 ms gives ".120", and 1 ns needs all nine digits.
  // A zero fraction is left out.
  const struct {
    std::chrono::nanoseconds fraction;
    const char* text;
  } cases[] = {
      {0ns, "2024-03-05T07:08:09+00:00"},
      {120ms, "2024-03-05T07:08:09.120+00:00"},
      {123456us, "2024-03-05T07:08:09.123456+00:00"},
      {1ns, "2024-03-05T07:08:09.000000001+00:00"},
      {999999999ns, "2024-03-05T07:08:09.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // Adding nanoseconds to a seconds time point gives a nanosecond time point, so it is cast to
    // the clock's own duration type that rfc3339_utc takes.
    EXPECT_EQ(rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at + c.fraction)), c.text);
  }
}

TEST(BenchTableTest, ExactTableAndSummary) {
  BenchReport report;
  report.timestamp = "2024-03-05T07:08:09.123456+00:00";
  // 54 letters, then a two-byte character across byte 55: cut before it.
  report.hostname = std::string(54, 'h') + "é-and-more";
  // In the expected table the date keeps only the first 19 characters of the timestamp. Times get
  // two decimals (0.666 becomes 0.67 ms). Throughput scales to k or M with one decimal (1501.5
  // becomes 1.5k/s). Operation names are cut to 20 characters.
  report.cpu_info = "Intel(R) Xeon(R) CPU @ 2.20GHz";
  report.results = {
      figures("dede_proof", 36.2149, 36.2, 100, 27.61),
      figures("vozada256_fast", 0.666, 0.6, 0.7, 1501.5),
      figures("mining_hashrate", 0.0004, 0.0004, 0.0004, 2500000),
      figures("an_operation_name_longer_than_twenty", 1234.5, 1000, 2000.126, 0.8),
  };
  std::string text = format_results(report);
  // The summary reads the dede_proof row. Its 36.2149 ms mean shows as 36.2ms, its p99 of exactly
  // 100 fails the under-100 ms check, and 2,500,000 hashes per second show as 2500.00 kH/s.
  EXPECT_EQ(text,
            " ┌────────────────────────────────────────────────────────────────────┐\n"
            " │  OLVEK Benchmark Results                                           │\n"
            " ├────────────────────────────────────────────────────────────────────┤\n"
            " │  Date: 2024-03-05T07:08:09                                         │\n"
            " │  Host: hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh      │\n"
            " │  CPU:  Intel(R) Xeon(R) CPU @ 2.20GHz                              │\n"
            " ├────────────────────────────────────────────────────────────────────┤\n"
            " │  Operation           │  Mean    │  p50     │  p99     │  Throughput│\n"
            " ├──────────────────────┼──────────┼──────────┼──────────┼────────────┤\n"
            " │  dede_proof          │  36.21ms │  36.20ms │ 100.00ms │    27.6/s  │\n"
            " │  vozada256_fast      │   0.67ms │   0.60ms │   0.70ms │     1.5k/s │\n"
            " │  mining_hashrate     │   0.00ms │   0.00ms │   0.00ms │     2.5M/s │\n"
            " │  an_operation_name_lo│ 1234.50ms │ 1000.00ms │ 2000.13ms │     0.8/s  │\n"
            " └────────────────────────────────────────────────────────────────────┘\n"
            "\n"
            " 📊 Summary:\n"
            "    • DeDE proof computation: 36.2ms mean\n"
            "    • Theoretical tx finality: 36.2ms (local only)\n"
            "    • Mining hashrate: 2500.00 kH/s\n"
            "    ✗ DeDE proof >= 100ms (p99) — claim needs adjustment\n");
  // Every line of the frame but the overlong row closes in the same column.
  std::istringstream lines(text.substr(0, text.find("\n\n")));
  // The 1234.50 row widens its columns past the frame, so it is the only line left out of the
  // width check. Every other frame line is a space, a corner or bar, 68 inner columns and a
  // closing character: 71 code points.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("1234.50") == std::string::npos) {
      EXPECT_EQ(code_points(line), 71u) << line;
    }
  }
}

TEST(BenchTableTest, SummaryFollowsTheProofAndMiningFigures) {
  const struct {
    const char* name;
    std::vector<BenchResult> results;
    const char* summary;  // everything after the table's closing rule
  } cases[] = {
      {"no proof result, no summary", {figures("mining_hashrate", 1, 1, 1, 5000)}, ""},
      {"below 100 ms and a slow miner",
       {figures("dede_proof", 12.24, 12, 99.99, 80), figures("mining_hashrate", 1, 1, 1, 999.994)},
       "\n"
       " 📊 Summary:\n"
       "    • DeDE proof computation: 12.2ms mean\n"
       "    • Theoretical tx finality: 12.2ms (local only)\n"
       "    • Mining hashrate: 999.99 H/s\n"
       "    ✓ DeDE proof < 100ms (p99) — claim VALIDATED\n"},
      {"the first proof result counts; no mining result",
       {figures("dede_proof", 7.06, 7, 150, 140), figures("dede_proof", 1, 1, 1, 1000)},
       "\n"
       " 📊 Summary:\n"
       "    • DeDE proof computation: 7.1ms mean\n"
       "    • Theoretical tx finality: 7.1ms (local only)\n"
       "    ✗ DeDE proof >= 100ms (p99) — claim needs adjustment\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchReport report;
    report.timestamp = "2024-03-05T07:08:09+00:00";
    report.results = c.results;
    std::string text = format_results(report);
    // Only the bottom-right corner is followed by a newline: the top corner is ┐ and the
    // separators end in ┤. So the text after "┘\n" is exactly the summary.
    const std::string closing = "┘\n";
    EXPECT_EQ(text.substr(text.find(closing) + closing.size()), c.summary);
  }
}

TEST(BenchCpuInfoTest, ModelNameFromTheFirstQualifyingLine) {
  const struct {
    const char* text;
    const char* model;
  } cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nflags\t: fpu\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"model name\t: AMD EPYC 7B13\r\nmodel name\t: Second\r\n", "AMD EPYC 7B13"},
      {"model name : Vendor: Model 7\n", "Vendor"},
      {"model name\t:\n", ""},
      {"model name\t:   \t\n", ""},
      {"model name without colon\nmodel name: Later\n", "Later"},
      {"model name: Last line without a line feed", "Last line without a line feed"},
      {"  model name : indented\nCPU part\t: 0xd0c\n", "Unknown CPU"},
      {"", "Unknown CPU"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_model_from_cpuinfo(c.text), c.model) << c.text;
}

TEST(BenchCpuInfoTest, UnreadableOrNonTextFileGivesUnknownCpu) {
  TestHome home;
  fs::path good = home.path / "cpuinfo", binary = home.path / "binary";
  std::ofstream(good) << "processor\t: 0\nmodel name\t: Test CPU\n";
  // Byte 0xff is not valid UTF-8, so the whole file is treated as unreadable rather than as text.
  std::ofstream(binary) << "model name\t: Test \xff CPU\n";
  EXPECT_EQ(read_cpu_info(good), "Test CPU");
  EXPECT_EQ(read_cpu_info(binary), "Unknown CPU");
  EXPECT_EQ(read_cpu_info(home.path / "missing"), "Unknown CPU");
  EXPECT_EQ(read_cpu_info(home.path), "Unknown CPU");  // a directory
}

TEST(BenchCommandTest, ZeroCountIsRefusedBeforeAnything) {
  TestHome home;
  CommandResult result;
  // A zero count is refused before anything is printed and before any data directory is created.
  std::string out = output_of([&](std::FILE* stream) { result = bench_command(0, true, false, stream); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().report(), "--count must be at least 1: a benchmark needs one timed run");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(home.path / ".olvek"));
}

// One real run with the smallest counts: the order, counts and progress lines
// of the suite, and the report saved under the testnet data directory.
TEST(BenchCommandTest, ShortRunPrintsEachBenchmarkAndSavesTheReport) {
  TestHome home;
  CommandResult result;
  // With a count of 2 and a zero duration as the last argument, the run stays short: the JSON
  // checks below expect 2 iterations for four benchmarks and 1000 for the mining one.
  std::string out = output_of([&](std::FILE* stream) { result = bench_command(2, true, true, stream, 0ns); });
  ASSERT_TRUE(result) << result.error().report();

  // The output begins with a newline followed by a space.
  EXPECT_EQ(out.rfind("\n ", 0), 0u);
  EXPECT_NE(out.find("\n [TESTNET]\n OLVEK Performance Benchmarks\n ─"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\n ⏱  Running OLVEK benchmarks...\n\n Iterations: 2\n CPU: "), std::string::npos) << out;
  const char* prompts[] = {" [1/5] DeDE proof computation... ✓  mean: ", " [2/5] SEQUAL-256 (4MB)... ✓  mean: ",
                           " [3/5] SEQUAL-256 (256KB)... ✓  mean: ", " [4/5] Mining hashrate (5s)... ✓  ",
                           " [5/5] TX validation... ✓  mean: "};
  size_t at = 0;
  // Each prompt must be found after the previous one, so the five benchmarks are checked in order,
  // not just for presence.
  for (const char* prompt : prompts) {
    size_t found = out.find(std::string("\n") + prompt, at);
    ASSERT_NE(found, std::string::npos) << prompt << "\n" << out;
    at = found + 1;
  }
  EXPECT_NE(out.find(" 📊 Summary:\n"), std::string::npos);

  fs::path directory = home.path / ".olvek-testnet" / "benchmarks";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  // The name holds the run's real time, so only its length and prefix can be checked against a
  // sample name.
  EXPECT_EQ(name.size(), std::string("results-2024-03-05-070809.json").size()) << name;
  EXPECT_EQ(name.rfind("results-", 0), 0u);
  const std::string saved_line = "\n 💾 Results saved to: " + files[0].string() + "\n\n";
  // The saved-to line, with its trailing blank line, must be the very last output. The std::min
  // keeps substr in range if the output is shorter.
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), saved_line.size())), saved_line);

  std::string json = file_bytes(files[0]);
  const char* operations[] = {"dede_proof", "vozada256_full", "vozada256_fast", "mining_hashrate", "tx_validation"};
  at = 0;
  for (const char* operation : operations) {
    // Each operation must appear after the previous one, in the order the benchmarks ran.
    size_t found = json.find(std::string("\"operation\": \"") + operation + "\"", at);
    ASSERT_NE(found, std::string::npos) << operation << "\n" << json;
    at = found;
  }
  EXPECT_EQ(occurrences(json, "\"iterations\": 2,"), 4u) << json;
  EXPECT_EQ(occurrences(json, "\"iterations\": 1000,"), 1u) << json;  // one batch: no time to wait for
  // No "null" means every statistic of the real run was a finite number.
  EXPECT_EQ(occurrences(json, "null"), 0u) << json;
  EXPECT_NE(json.find("  \"olvek_version\": \"0.1.0\",\n"), std::string::npos);
  EXPECT_EQ(json.back(), '}');
}

}  // namespace
}  // namespace olvek::cli

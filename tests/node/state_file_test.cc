/*
 * Tests NodeStateFile's JSON text and its file save and load. The checks require to_json to give
 * one exact compact text with the members in a fixed order. from_json must accept that text with
 * extra spacing, members in another order, unknown members or as an eleven-value array, and must
 * refuse other input with a Serialization error whose text is matched as a substring. The save
 * tests work in a directory named after the process id that SetUp and TearDown remove; they check
 * that save creates missing directories, replaces the file and leaves no temporary file, and that
 * failures give nothing back.
 */
#include "node/state_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace olvek::node {
namespace {

namespace fs = std::filesystem;

const char* const kHash = "00ab0000000000000000000000000000000000000000000000000000000000ff";

// Positional values in the order kSampleJson names them, from chain_height 1200 to pid 4321.
NodeStateFile sample() {
  return NodeStateFile{1200, kHash, 5, 3, 2, 17, 20'000'000'000'000, 3600, 1765700000, 21, 4321};
}

// Exactly what to_json must give for sample(): no white space and the members in this order.
const std::string kSampleJson =
    "{\"chain_height\":1200,\"best_hash\":\"" + std::string(kHash) +
    "\",\"peer_count\":5,\"inbound_count\":3,\"outbound_count\":2,\"mempool_size\":17,"
    "\"total_supply\":20000000000000,\"uptime_secs\":3600,\"updated_at\":1765700000,\"difficulty\":21,\"pid\":4321}";

TEST(NodeStateFileTest, FileFormIsCompactInFieldOrder) { EXPECT_EQ(sample().to_json(), kSampleJson); }

TEST(NodeStateFileTest, StrictReader) {
  // The array form without its closing bracket, so cases can append "]" or ",1]", or cut values
  // off at their commas.
  const std::string values = "[1200,\"" + std::string(kHash) + "\",5,3,2,17,20000000000000,3600,1765700000,21,4321";
  // Replaces only the first occurrence of from; if from is absent, find returns npos and
  // std::string::replace throws std::out_of_range.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty: reads as sample()
  };
  // For the nine-value case, values.rfind(',') finds the comma before 4321 and the next rfind
  // finds the one before 21, so the kept text ends at 1765700000; three nested rfind calls cut it
  // to eight values in the same way.
  const std::vector<Case> cases = {
      {"the file form", kSampleJson, ""},
      {"white space around and inside",
       " \n" + replace(kSampleJson, ",\"peer_count\":", " ,\r\n\t\"peer_count\" : ") + "\n ", ""},
      {"members in another order",
       replace(replace(kSampleJson, "{\"chain_height\":1200,", "{"), "}", ",\"chain_height\":1200}"), ""},
      {"an extra member of any depth", replace(kSampleJson, "{", "{\"extra\":[{\"a\":[1,{}]},null],"), ""},
      {"the eleven values as an array", values + "]", ""},
      {"an earlier node's snapshot, without the difficulty and pid",
       replace(kSampleJson, ",\"difficulty\":21,\"pid\":4321", ""), "earlier"},
      {"an earlier node's nine values", values.substr(0, values.rfind(',', values.rfind(',') - 1)) + "]", "earlier"},
      {"a member missing", replace(kSampleJson, ",\"updated_at\":1765700000", ""),
       "missing field `updated_at` at line 1 column"},
      {"a member twice", replace(kSampleJson, "{", "{\"chain_height\":1,"), "duplicate field `chain_height` at line 1"},
      {"a negative number", replace(kSampleJson, "\"peer_count\":5", "\"peer_count\":-5"),
       "invalid value: integer `-5`, expected u64"},
      {"a fraction", replace(kSampleJson, "\"peer_count\":5", "\"peer_count\":5.5"), "invalid type: floating point"},
      {"an exponent", replace(kSampleJson, "\"peer_count\":5", "\"peer_count\":5e0"), "invalid type: floating point"},
      {"beyond u64", replace(kSampleJson, "1200", "18446744073709551616"), "expected u64"},
      {"the largest u64", replace(kSampleJson, "1200", "18446744073709551615"), "max"},
      {"best_hash not a string", replace(kSampleJson, "\"" + std::string(kHash) + "\"", "12"),
       "invalid type: integer `12`, expected a string"},
      {"trailing text", kSampleJson + " x", "trailing characters at line 1 column"},
      {"an array that ends early",
       values.substr(0, values.rfind(',', values.rfind(',', values.rfind(',') - 1) - 1)) + "]",
       "invalid length 8, expected struct NodeStateFile with 11 elements"},
      {"an array with a twelfth value", values + ",1]", "trailing characters"},
      {"the difficulty twice", replace(kSampleJson, "{", "{\"difficulty\":3,"), "duplicate field `difficulty`"},
      {"the pid twice", replace(kSampleJson, "{", "{\"pid\":3,"), "duplicate field `pid`"},
      {"a difficulty beyond u32", replace(kSampleJson, "\"difficulty\":21", "\"difficulty\":4294967296"),
       "expected u32"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", kSampleJson.substr(0, 40), "EOF while parsing"},
      {"not UTF-8 in a skipped member", replace(kSampleJson, "{", "{\"x\":\"\xC3\x28\","),
       "stream did not contain valid UTF-8"},
      {"not an object", "5", "invalid type: integer `5`, expected struct NodeStateFile"},
  };
  // The error field also picks the check: empty means the read equals sample(), "earlier" means
  // difficulty and pid read as 0, "max" means chain_height reads as UINT64_MAX, and any other text
  // must appear in the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = NodeStateFile::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << core::to_string(read.error());
      EXPECT_EQ(*read, sample());
    } else if (c.error == "earlier") {
      ASSERT_TRUE(read.ok()) << core::to_string(read.error());
      NodeStateFile without = sample();
      // Text without difficulty and pid must still read, with both fields left at 0.
      without.difficulty = 0;
      without.pid = 0;
      EXPECT_EQ(*read, without);
    } else if (c.error == "max") {
      ASSERT_TRUE(read.ok()) << core::to_string(read.error());
      EXPECT_EQ(read->chain_height, UINT64_MAX);
    } else {
      ASSERT_FALSE(read.ok());
      // Every refusal is of kind Serialization; the expected texts stop before column numbers, so
      // only a substring is compared.
      EXPECT_EQ(read.error().kind, core::OlvekError::Kind::Serialization);
      EXPECT_NE(read.error().text.find(c.error), std::string::npos) << read.error().text;
    }
  }
}

struct NodeStateFileSaveTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("olvek_state_file_test_" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // Reads the file whole as bytes; a path that cannot be opened gives an empty string.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(NodeStateFileSaveTest, SaveCreatesTheDirectoryAndLoadReadsItBack) {
  fs::path path = dir / "a" / "b" / "node-state.json";
  // Neither a nor b exists yet, because SetUp removed dir, so save has to create them.
  sample().save(path);
  EXPECT_EQ(contents(path), kSampleJson);
  EXPECT_EQ(NodeStateFile::load(path), sample());
  NodeStateFile newer = sample();
  newer.chain_height = 1201;
  // A second save over an existing file must replace its contents.
  newer.save(path);
  EXPECT_EQ(NodeStateFile::load(path), newer);
  // After two saves the parent directory must hold exactly one entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
}

TEST_F(NodeStateFileSaveTest, AFailedSaveChangesNothingAndReportsNothing) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "not a directory";
  fs::path under_a_file = dir / "file" / "node-state.json";
  // The parent is a regular file, so no directory can be made; the call must not throw and the
  // file must keep its text.
  sample().save(under_a_file);
  EXPECT_EQ(contents(dir / "file"), "not a directory");

  // The path is a directory: the rename fails and the temporary file goes.
  fs::path occupied = dir / "node-state.json";
  fs::create_directories(occupied);
  sample().save(occupied);
  EXPECT_TRUE(fs::is_directory(occupied));
  EXPECT_FALSE(fs::exists(dir / "node-state.json.tmp"));
}

TEST_F(NodeStateFileSaveTest, LoadTurnsEveryProblemIntoNothing) {
  fs::create_directories(dir);
  EXPECT_EQ(NodeStateFile::load(dir / "missing.json"), std::nullopt);
  // A directory in place of a file also loads as nothing.
  EXPECT_EQ(NodeStateFile::load(dir), std::nullopt);
  // The first 30 characters of the sample: JSON that ends early.
  std::ofstream(dir / "bad.json") << kSampleJson.substr(0, 30);
  EXPECT_EQ(NodeStateFile::load(dir / "bad.json"), std::nullopt);
}

}  // namespace
}  // namespace olvek::node

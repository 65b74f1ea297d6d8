/*
 * Tests the wallet commands and the data-directory helpers they rely on. Each test makes a
 * TestHome, whose path the data directory follows, and hands the commands an in-memory Capture
 * stream so the exact console text can be compared. The tests cover the directory paths per
 * network, ovk1 address parsing, and wallet_generate writing an owner-only file that it never
 * replaces. They also check what wallet_info prints or reports for good, missing and unusable
 * files, and that load_or_create_wallet creates a wallet once and afterwards throws the same
 * messages the commands report.
 */
#include "cli/wallet_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/data_dir.h"
#include "cli_test_home.h"
#include "core/bytes.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;

// An in-memory stream standing in for standard output.
struct Capture {
  // Members are initialised in declaration order, so data and size must come before file, because
  // open_memstream stores its buffer pointer and length into them.
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);

  // The buffer pointer and size are only brought up to date on fflush or fclose, so without the
  // flush, buffered bytes would be missing.
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
  // The stream must be closed before freeing, because the buffer belongs to the stream until then
  // and closing can still move it.
  ~Capture() {
    std::fclose(file);
    std::free(data);
  }
};

// Turns a failed read into an exception that carries the error's report, so a test fails with the
// cause rather than a bad_variant_access.
core::Wallet wallet_of(const std::variant<core::Wallet, WalletFileFailure>& loaded) {
  if (const auto* failure = std::get_if<WalletFileFailure>(&loaded)) {
    throw std::runtime_error("unreadable wallet: " + failure->error.report());
  }
  return std::get<core::Wallet>(loaded);
}

TEST(DataDirTest, DataDirectoryFollowsHomeAndNetwork) {
  // With no home directory, the data directory is relative to the current one.
  EXPECT_EQ(data_dir_below(std::nullopt, false), fs::path("./.olvek"));
  EXPECT_EQ(data_dir_below(std::nullopt, true), fs::path("./.olvek-testnet"));
  EXPECT_EQ(data_dir_below(fs::path("/home/u"), false), fs::path("/home/u/.olvek"));
  TestHome home;
  EXPECT_EQ(get_data_dir(true), home.path / ".olvek-testnet");
  EXPECT_EQ(wallet_path(false), home.path / ".olvek" / "wallet.key");
  EXPECT_FALSE(fs::exists(home.path / ".olvek"));  // finding the path creates nothing
}

TEST(DataDirTest, Ovk1AddressesNameAPublicKey) {
  // Sixty-four hex digits make the 32 bytes of the key.
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const core::Hash32 key = *core::hash32_from_hex(digits);
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"ovk1" + digits, true},
      {"ovk1" + upper, true},
      {"OVK1" + digits, false},
      {"Ovk1" + digits, false},
      {"ovk1" + digits.substr(1), false},
      {"ovk1" + digits + "0", false},
      {"ovk1" + digits.substr(0, 63) + "g", false},
      {"ovk2" + digits, false},
      {"", false},
  };
  // The prefix must be exactly lower-case ovk1, while the hex digits may be either case; 63 or 65
  // digits, a non-hex g, another prefix and the empty string are all rejected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ovk1_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*parsed, key);
    }
  }
  // Any 32 bytes pass, points that are no Ed25519 key included.
  EXPECT_TRUE(parse_ovk1_address("ovk1" + std::string(64, 'f')).has_value());
}

TEST(WalletCommandTest, GenerateWritesAnOwnerOnlyFileWhateverTheUmask) {
  // Even a mask of 0777, which would clear every permission bit, must leave the file at 0600 and
  // its directory at 0700.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    TestHome home;
    mode_t saved = ::umask(mask);
    Capture out;
    CommandResult result = wallet_generate(false, out.file);
    ::umask(saved);
    ASSERT_TRUE(result) << result.error().report();
    fs::path file = home.path / ".olvek" / "wallet.key";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    const core::Wallet stored = wallet_of(read_wallet_file(file));
    EXPECT_EQ(out.text(), "Wallet generated!\nAddress: " + stored.address() + "\nSaved to: " + file.string() + "\n");
    // The record holds the secret; the console never shows it.
    std::string secret = stored.to_file();
    EXPECT_NE(file_bytes(file).find(secret), std::string::npos);
    EXPECT_EQ(out.text().find(secret), std::string::npos);
  }
}

TEST(WalletCommandTest, GenerateOnTestnetUsesItsOwnDirectoryAndSaysSo) {
  TestHome home;
  Capture out;
  ASSERT_TRUE(wallet_generate(true, out.file));
  fs::path file = home.path / ".olvek-testnet" / "wallet.key";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(home.path / ".olvek"));
  std::string text = out.text();
  // After the Saved to line, testnet adds a blank line and its banner.
  EXPECT_NE(text.find("Saved to: " + file.string() + "\n\n[TESTNET] Network: testnet\n"), std::string::npos) << text;
}

TEST(WalletCommandTest, GenerateNeverReplacesAnExistingWallet) {
  TestHome home;
  fs::path file = home.path / ".olvek" / "wallet.key";
  {
    Capture out;
    ASSERT_TRUE(wallet_generate(false, out.file));
  }
  const std::string before = file_bytes(file);
  Capture out;
  CommandResult result = wallet_generate(false, out.file);
  // The second call must fail naming the existing path, leave its bytes alone and print nothing.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("already exists at " + file.string()), std::string::npos)
      << result.error().message;
  EXPECT_EQ(file_bytes(file), before);
  EXPECT_EQ(out.text(), "");

  // A symbolic link planted at the path is not followed either.
  TestHome other;
  fs::path planted = other.path / ".olvek" / "wallet.key";
  fs::create_directories(planted.parent_path());
  // The link points at a file that does not exist; generating must fail rather than create the
  // target through it.
  fs::create_symlink(other.path / "elsewhere.key", planted);
  EXPECT_FALSE(wallet_generate(false, out.file));
  EXPECT_FALSE(fs::exists(other.path / "elsewhere.key"));
}

TEST(WalletCommandTest, InfoShowsAddressAndPublicKeyOfTheFile) {
  TestHome home;
  {
    Capture out;
    ASSERT_TRUE(wallet_generate(false, out.file));
  }
  fs::path file = home.path / ".olvek" / "wallet.key";
  const core::Wallet stored = wallet_of(read_wallet_file(file));
  const std::string address = stored.address();
  // The public key line is the address without its four-character ovk1 prefix.
  const std::string plain = "Address: " + address + "\nPublic key: " + address.substr(4) + "\n";
  {
    Capture out;
    ASSERT_TRUE(wallet_info(false, std::nullopt, out.file));
    EXPECT_EQ(out.text(), plain);
  }
  {
    // --key wins over the network's wallet path, and --testnet adds its line.
    Capture out;
    ASSERT_TRUE(wallet_info(true, file, out.file));
    EXPECT_EQ(out.text(), plain + "Network: testnet\n");
  }
  {
    // Blanks around the key and upper-case digits load the same key.
    std::string secret = stored.to_file();
    for (char& c : secret) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::path loose = home.path / "loose.key";
    // The key sits after an unrelated field with nested values, padded with spaces and an escaped
    // newline, yet the expected address is unchanged.
    write_file(loose, "{\"other\": [1, {\"x\": 2}], \"private_key_hex\": \"  " + secret + "\\n\"}");
    Capture out;
    ASSERT_TRUE(wallet_info(false, loose, out.file));
    EXPECT_EQ(out.text(), plain);
  }
}

TEST(WalletCommandTest, InfoWithoutAFileSuggestsGenerating) {
  TestHome home;
  const struct {
    bool testnet;
    std::optional<fs::path> key;
    std::string expected;
  } cases[] = {
      {false, std::nullopt,
       "No wallet found at " + (home.path / ".olvek" / "wallet.key").string() + ". Run: olvek wallet generate\n"},
      {true, std::nullopt,
       "No wallet found at " + (home.path / ".olvek-testnet" / "wallet.key").string() +
           ". Run: olvek --testnet wallet generate\n"},
      {false, fs::path("missing/my.key"), "No wallet found at missing/my.key. Run: olvek wallet generate\n"},
  };
  for (const auto& c : cases) {
    Capture out;
    // A missing file is not an error: the command succeeds and prints how to make one, adding
    // --testnet on that network and showing a given path as written.
    EXPECT_TRUE(wallet_info(c.testnet, c.key, out.file));
    EXPECT_EQ(out.text(), c.expected);
  }
}

TEST(WalletCommandTest, InfoReportsWhyAFileIsUnusable) {
  TestHome home;
  const struct {
    std::string content;
    std::string report;
  } cases[] = {
      {"{}", "Failed to parse wallet file {}: missing field `private_key_hex` at line 1 column 2"},
      {"", "Failed to parse wallet file {}: EOF while parsing a value at line 1 column 0"},
      {"{\"private_key_hex\": \"" + std::string(62, 'a') + "\"}",
       "Invalid wallet key in {}: Key error: private key must be 32 bytes"},
      {"{\"private_key_hex\": \"\xff\"}", "Failed to read wallet file {}: stream did not contain valid UTF-8"},
  };
  fs::path file = home.path / "bad.key";
  const auto naming = [](std::string text, const fs::path& path) {
    // Replaces the first {} placeholder with the file path; these strings are plain text, not
    // format strings.
    return text.replace(text.find("{}"), 2, path.string());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case rewrites the same file, so every report names one path.
    write_file(file, c.content);
    Capture out;
    CommandResult result = wallet_info(false, file, out.file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), naming(c.report, file));
    EXPECT_EQ(out.text(), "");
  }
  Capture out;
  // Passing the home directory itself as the key file gives the read error for a directory, os
  // error 21.
  CommandResult directory = wallet_info(false, home.path, out.file);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().report(),
            "Failed to read wallet file " + home.path.string() + ": Is a directory (os error 21)");
}

TEST(LoadOrCreateWalletTest, CreatesOnceThenLoadsTheSameKey) {
  TestHome home;
  fs::path file = home.path / ".olvek" / "wallet.key";
  Capture first;
  // Only the first call creates the wallet and says where; it is checked for mode 0600 before the
  // second call loads it silently.
  core::Wallet created = load_or_create_wallet(false, first.file);
  EXPECT_EQ(first.text(), "Created new wallet at " + file.string() + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  Capture second;
  core::Wallet loaded = load_or_create_wallet(false, second.file);
  EXPECT_EQ(second.text(), "");
  EXPECT_EQ(loaded.public_key(), created.public_key());
}

TEST(LoadOrCreateWalletTest, AnUnusableFileStopsWithTheStepAndTheCause) {
  TestHome home;
  fs::path file = home.path / ".olvek" / "wallet.key";
  fs::create_directories(file.parent_path());
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"{\"private_key_hex\": \"" + std::string(62, 'a') + "\"}",
       "Invalid wallet key in " + file.string() + ": Key error: private key must be 32 bytes"},
      {"{}", "Failed to parse wallet file " + file.string() + ": missing field `private_key_hex` at line 1 column 2"},
      {"\xc3", "Failed to read wallet file " + file.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    Capture out;
    try {
      load_or_create_wallet(false, out.file);
      ADD_FAILURE() << "loaded " << c.content;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A bad file stops the command; it is never overwritten by a fresh wallet.
    EXPECT_EQ(file_bytes(file), c.content);  // never replaced
  }
}

// A symbolic link at the wallet path whose target is missing (a wallet on a
// drive that is not mounted): every command sees the entry, leaves it alone
// and names it, rather than one calling it absent and another refusing to
// replace it.
TEST(WalletCommandTest, ALinkToAMissingWalletGetsOneAnswerNamingIt) {
  TestHome home;
  fs::path file = home.path / ".olvek" / "wallet.key";
  fs::path target = home.path / "drive" / "wallet.key";
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);
  // The same explanation appears in every command's failure below, with only the surrounding text
  // differing.
  const std::string answer =
      file.string() + " is a symbolic link to " + target.string() + ": No such file or directory (os error 2)";

  Capture out;
  CommandResult info = wallet_info(false, std::nullopt, out.file);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().report(), "Failed to read wallet file: " + answer);
  CommandResult info_by_key = wallet_info(false, file, out.file);
  ASSERT_FALSE(info_by_key);
  EXPECT_EQ(info_by_key.error().report(), "Failed to read wallet file: " + answer);
  CommandResult generated = wallet_generate(false, out.file);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().report(),
            answer + "; it was left untouched. Move it elsewhere first to generate a new one.");
  try {
    load_or_create_wallet(false, out.file);
    ADD_FAILURE() << "created a wallet";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read wallet file: " + answer);
  }
  // One capture serves all four calls, so this single check shows none of them printed anything.
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(fs::is_symlink(file));
  // No command created the missing target or its directory through the link.
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST(WalletCommandTest, ADataDirectoryThatCannotBeMadeIsReported) {
  TestHome home;
  fs::path not_a_directory = home.path / "file";
  write_file(not_a_directory, "x");
  ::setenv("HOME", not_a_directory.c_str(), 1);
  Capture out;
  CommandResult result = wallet_generate(false, out.file);
  ASSERT_FALSE(result);
  const std::string refusal =
      "Failed to create directory " + (not_a_directory / ".olvek").string() + ": Not a directory (os error 20)";
  // HOME now names a regular file, so .olvek cannot be made below it (os error 20), and both the
  // command and the loader report the same refusal.
  EXPECT_EQ(result.error().report(), refusal);
  EXPECT_EQ(out.text(), "");
  try {
    load_or_create_wallet(false, out.file);
    ADD_FAILURE() << "created a wallet below a file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
}

}  // namespace
}  // namespace olvek::cli

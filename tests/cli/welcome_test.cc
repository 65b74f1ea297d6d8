/*
 * Checks the command-line welcome flow: the banner art, the box shown when a wallet already
 * exists, the errors for an unusable wallet file, and the first-run wizard that generates or
 * imports a wallet and writes config.toml. Answers reach the code through ScriptedConsole, which
 * has memory-buffer output and error streams and a temporary-file input, or through
 * ScriptedTerminal, a pseudo-terminal whose master side types each answer once its question
 * appears. Each case builds a TestHome and runs one of three things: welcome_screen, run_wizard,
 * or the built binary through run_olvek or run_olvek_on. It then compares exact stream text, file
 * contents and permission modes. The wizard writes its questions and echoed replies to the error
 * stream and its summary to the output stream, so the two are checked apart.
 */
#include "cli/welcome.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli/banner.h"
#include "cli/data_dir.h"
#include "cli_test_home.h"
#include "cli_test_process.h"
#include "cli_test_text.h"
#include "core/wallet.h"

namespace olvek::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// RFC 8032's first test key: its public key, and so its address, is known.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The same hex in upper case, so import is seen to accept either case and neither case of the
// secret may appear on a stream.
const std::string kSeedUpper = "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";
// The address derived from kSeed: "ovk1" plus 64 hex digits, 68 characters, of which the boxes
// show only the first 20.
const std::string kAddress = "ovk1d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Printed right after the banner on every screen, blank line included, so banner plus kVersion is
// the fixed prefix of each expected output.
const std::string kVersion = " v0.2.0 · OVK · Instant Transactions · CPU Only\n\n";

// In-memory output streams and scripted input.
struct ScriptedConsole {
  // open_memstream sets the pointer and size only on fflush or fclose, which is why out() and
  // err() flush before reading them.
  char* out_data = nullptr;
  size_t out_size = 0;
  char* err_data = nullptr;
  size_t err_size = 0;
  Console console;

  // The input is written and then rewound, so reads start at its first byte; an empty input gives
  // end of file at the first read, which the end-of-input cases rely on.
  explicit ScriptedConsole(const std::string& input) {
    console.out = open_memstream(&out_data, &out_size);
    console.err = open_memstream(&err_data, &err_size);
    console.in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), console.in);
    std::rewind(console.in);
  }
  // Streams are closed before their buffers are freed, since fclose still writes into the
  // memstream buffer. The terminal case swaps in fdopen streams that this also closes, and so
  // takes ownership of the slave descriptor.
  ~ScriptedConsole() {
    std::fclose(console.out);
    std::fclose(console.err);
    std::fclose(console.in);
    std::free(out_data);
    std::free(err_data);
  }
  // Each call flushes and copies everything written so far, so it can be called repeatedly as a
  // run proceeds.
  std::string out() {
    std::fflush(console.out);
    return std::string(out_data, out_size);
  }
  std::string err() {
    std::fflush(console.err);
    return std::string(err_data, err_size);
  }
};

// Returns an empty string when the file does not load as a core::Wallet, so a comparison with
// kAddress fails instead of dereferencing null.
std::string address_in(const fs::path& wallet_file) {
  auto loaded = read_wallet_file(wallet_file);
  const auto* wallet = std::get_if<core::Wallet>(&loaded);
  return wallet ? wallet->address() : "";
}

// Reads the raw JSON record instead of the derived wallet, giving the stored hex secret of a
// generated key.
std::string secret_in(const fs::path& wallet_file) {
  auto record = core::WalletFile::from_json(file_bytes(wallet_file));
  return record ? record->private_key_hex : "";
}

// The exact config.toml text: only auto_mine and the [peers] line vary, and the network reads
// testnet in every case here, including runs with the testnet flag false.
std::string expected_config(const std::string& auto_mine, const std::string& seeds_line) {
  return "# OLVEK node configuration\n"
         "[node]\n"
         "network = \"testnet\"\n"
         "listen_port = 9333\n"
         "enable_discovery = true\n"
         "auto_mine = " +
         auto_mine +
         "\n"
         "\n"
         "[mining]\n"
         "threads = 1\n"
         "thermal_target = 55\n"
         "\n"
         "[peers]\n" +
         seeds_line + "\n";
}

// For both networks, the banner is an empty line, six art lines each 43 columns wide, then a
// marker line that is empty or " [TESTNET]".
TEST(BannerTest, SixArtLinesOfOneWidthThenTheTestnetMarker) {
  for (bool testnet : {false, true}) {
    std::string text = banner(testnet);
    std::vector<std::string> lines;
    // Only newline-terminated pieces are kept, so the banner must end with a newline for its
    // eighth line to be counted.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[7], testnet ? " [TESTNET]" : "");
    for (size_t i = 1; i <= 6; ++i) {
      std::u32string_view allowed = U" █═║╔╗╚╝";
      size_t columns = 0;
      // Columns count code points, not bytes, since each allowed character is one column wide.
      for (size_t at = 0; at < lines[i].size(); ++columns) {
        unsigned char lead = static_cast<unsigned char>(lines[i][at]);
        // A byte below 0x80 is one ASCII byte; every non-ASCII allowed character lies between
        // U+0800 and U+FFFF, so it is decoded as a three-byte UTF-8 sequence.
        size_t length = lead < 0x80 ? 1 : 3;
        // Four bits from the lead byte and six from each continuation byte: █ is E2 96 88, giving
        // 0x2000 | 0x16 << 6 | 0x08 = 0x2588.
        char32_t c =
            length == 1 ? lead : (lead & 0x0f) << 12 | (lines[i][at + 1] & 0x3f) << 6 | (lines[i][at + 2] & 0x3f);
        EXPECT_NE(allowed.find(c), std::u32string_view::npos) << "line " << i;
        at += length;
      }
      // 43 includes the leading space that every art line must start with.
      EXPECT_EQ(columns, 43u) << "line " << i;
      EXPECT_EQ(lines[i][0], ' ');
    }
  }
}

TEST(WelcomeScreenTest, ShowsTheBoxForAnExistingWallet) {
  // The address is cut to 20 characters and padded so the right border lines up with the top and
  // bottom edges.
  const std::string box =
      " ┌──────────────────────────────────────┐\n"
      " │  Address : ovk1d75a980182b10ab7      │\n"
      " │  Network : testnet                   │\n"
      " │  Status  : ready                     │\n"
      " └──────────────────────────────────────┘\n"
      "\n"
      " Commands:\n"
      "   olvek node start --rpc-port 8082  — Start P2P node\n"
      "   olvek send <addr> <amount>\n"
      "   olvek status                      — Node info\n";
  for (bool testnet : {false, true}) {
    SCOPED_TRACE(testnet);
    TestHome home;
    // The data directory follows the network: .olvek or .olvek-testnet under the test home.
    fs::path data_dir = home.path / (testnet ? ".olvek-testnet" : ".olvek");
    fs::create_directories(data_dir);
    // Only the secret is stored; the address in the box has to be derived from it.
    write_file(data_dir / "wallet.key", "{\n  \"private_key_hex\": \"" + kSeed + "\"\n}");
    // Any existing config.toml, even one that is not a valid configuration, must come through byte
    // for byte.
    write_file(data_dir / "config.toml", "left alone");
    // Empty input: with a wallet present the screen reads nothing, and a wizard prompt would show
    // up on the error stream.
    ScriptedConsole scripted("");
    EXPECT_TRUE(welcome_screen(testnet, scripted.console));
    // On testnet only, a line naming the data directory follows the box.
    std::string testnet_line = testnet ? "\n [TESTNET] Data: " + data_dir.string() + "\n" : "";
    EXPECT_EQ(scripted.out(), banner(testnet) + kVersion + box + testnet_line + "\n olvek --help for all options\n");
    EXPECT_EQ(scripted.err(), "");
    // Ties the box's literal address prefix to kAddress.
    EXPECT_EQ(kAddress.substr(0, 20), "ovk1d75a980182b10ab7");
    EXPECT_EQ(address_in(data_dir / "wallet.key"), kAddress);
    EXPECT_EQ(file_bytes(data_dir / "config.toml"), "left alone");
  }
}

// Each broken wallet file stops the run with a report naming the path, after the banner and
// version only, and no wizard runs.
TEST(WelcomeScreenTest, AnUnusableWalletFileEndsTheScreenWithoutTheWizard) {
  const struct {
    const char* name;
    std::string content;  // empty: a directory stands at the wallet path
    // The report expected, with "{}" standing for the wallet path.
    std::string error;
  } cases[] = {
      {"directory", "", "Failed to read wallet file {}: Is a directory (os error 21)"},
      {"not a record", "{}", "Failed to parse wallet file {}: missing field `private_key_hex` at line 1 column 2"},
      {"not JSON", "nope", "Failed to parse wallet file {}: expected ident at line 1 column 2"},
      {"short key", "{\"private_key_hex\": \"" + kSeed.substr(0, 62) + "\"}",
       "Invalid wallet key in {}: Key error: private key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    fs::path wallet_file = home.path / ".olvek" / "wallet.key";
    fs::create_directories(wallet_file.parent_path());
    if (c.content.empty()) {
      // A directory at the wallet path makes reading it fail with "Is a directory".
      fs::create_directory(wallet_file);
    } else {
      write_file(wallet_file, c.content);
    }
    // Enough Enter presses to answer every wizard question with its default, so a wizard started
    // by mistake would write the config.toml that is checked for below.
    ScriptedConsole scripted("\n\n\n");
    CommandResult result = welcome_screen(false, scripted.console);
    ASSERT_FALSE(result);
    std::string named = c.error;
    // replace returns a reference to named, so the comparison sees the path already put in place
    // of "{}".
    EXPECT_EQ(result.error().report(), named.replace(named.find("{}"), 2, wallet_file.string()));
    EXPECT_EQ(scripted.out(), banner(false) + kVersion);
    EXPECT_EQ(scripted.err(), "");
    EXPECT_FALSE(fs::exists(home.path / ".olvek" / "config.toml"));
  }
}

// What a wizard case leaves on disk: nothing, the wallet alone when input ends before the last
// answer, or wallet and config from a generated or an imported key.
enum class Made { Nothing, WalletOnly, Generated, Imported };

TEST(WizardTest, ScriptedAnswersGiveTheirFilesAndScreens) {
  // A report is the message, a blank line, "Caused by:" and the indented cause.
  const std::string eof_error = "IO error: unexpected end of file\n\nCaused by:\n    unexpected end of file";
  // Input answers in order: generate, then the hex key only after "n", then mining, then a peer.
  // For example, "maybe\ny\nsometimes\nn\n\n" has "maybe" asked again, "y" generating, "sometimes"
  // asked again, "n" leaving mining off, and an empty peer.
  const struct {
    const char* name;
    std::string input;
    Made made;
    std::string auto_mine;   // in config.toml
    std::string seeds_line;  // in config.toml
    std::string error;       // the report, when the wizard fails
  } cases[] = {
      {"enter everywhere", "\n\n\n", Made::Generated, "false", "seeds = []", ""},
      {"words in any case", "YES\nyes\n\n", Made::Generated, "true", "seeds = []", ""},
      {"unclear replies asked again", "maybe\ny\nsometimes\nn\n\n", Made::Generated, "false", "seeds = []", ""},
      {"import trimmed upper-case key", "n\n  " + kSeedUpper + "  \ny\n127.0.0.7:9333\n", Made::Imported, "true",
       "seeds = [\"127.0.0.7:9333\"]", ""},
      {"empty key asked again", "N\n\n\n" + kSeed + "\n\n\n", Made::Imported, "false", "seeds = []", ""},
      {"last answer without line end", "\n\n127.0.0.9:1", Made::Generated, "false", "seeds = [\"127.0.0.9:1\"]", ""},
      {"peers the node would not dial asked again", "\n\na\", \"b\\\x1b\nseed.example:1\n 127.0.0.7:1\n127.0.0.7:1\n",
       Made::Generated, "false", "seeds = [\"127.0.0.7:1\"]", ""},
      {"end of input after a refused peer", "\n\n127.0.0.7\n", Made::WalletOnly, "", "", eof_error},
      {"crlf line ends", "\r\ny\r\n127.0.0.7:1\r\n", Made::Generated, "true", "seeds = [\"127.0.0.7:1\"]", ""},
      {"end of input at once", "", Made::Nothing, "", "", eof_error},
      {"end of input at the key", "n\n\n", Made::Nothing, "", "", eof_error},
      {"end of input after the wallet", "\n", Made::WalletOnly, "", "", eof_error},
      {"end of input at the peer", "\nn\n", Made::WalletOnly, "", "", eof_error},
      {"short key", "n\n" + kSeed.substr(0, 62) + "\n", Made::Nothing, "", "",
       "Key error: private key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    // Two levels that do not exist yet, so the wizard has to create both, and both must end with
    // mode 0700.
    fs::path data_dir = home.path / "a" / "b";
    fs::path wallet_file = data_dir / "wallet.key";
    ScriptedConsole scripted(c.input);
    CommandResult result = run_wizard(false, data_dir, wallet_file, scripted.console);
    // Success maps to an empty report, so one comparison covers both outcomes.
    EXPECT_EQ(result ? "" : result.error().report(), c.error);
    // Failing before the wallet is saved, whether from a short key or input ending at the first
    // two questions, leaves no wallet file.
    if (c.made == Made::Nothing) {
      EXPECT_FALSE(fs::exists(wallet_file));
      continue;
    }
    // The secret file is readable by its owner alone.
    EXPECT_EQ(mode_of(wallet_file), 0600u);
    EXPECT_EQ(mode_of(data_dir), 0700u);
    EXPECT_EQ(mode_of(data_dir.parent_path()), 0700u);
    // Input ended after the wallet was saved: the wallet stays and no config is written.
    if (c.made == Made::WalletOnly) {
      EXPECT_FALSE(fs::exists(data_dir / "config.toml"));
      continue;
    }
    EXPECT_EQ(file_bytes(data_dir / "config.toml"), expected_config(c.auto_mine, c.seeds_line));
    if (c.made == Made::Imported) {
      EXPECT_EQ(address_in(wallet_file), kAddress);
    }
    // The secret reaches neither stream, whatever its case.
    for (const std::string& text : {scripted.out(), scripted.err()}) {
      // A 16-digit prefix is enough to spot an echo; secret_in also covers keys the wizard
      // generated itself.
      EXPECT_EQ(text.find(kSeed.substr(0, 16)), std::string::npos);
      EXPECT_EQ(text.find(kSeedUpper.substr(0, 16)), std::string::npos);
      EXPECT_EQ(text.find(secret_in(wallet_file).substr(0, 16)), std::string::npos);
    }
  }
}

// The peer text cannot add keys or tables to the file, whatever it holds.
TEST(WizardTest, ConfigFileEscapesThePeerText) {
  EXPECT_EQ(config_toml(false, "a\", \"b\\\x1b"), expected_config("false", "seeds = [\"a\\\", \\\"b\\\\\\u001B\"]"));
}

TEST(WizardTest, DefaultRunShowsItsExactDialogue) {
  TestHome home;
  fs::path data_dir = home.path / ".olvek";
  ScriptedConsole scripted("\n\n\n");
  // Three Enter presses take every default: generate, no mining, no peer.
  ASSERT_TRUE(run_wizard(false, data_dir, data_dir / "wallet.key", scripted.console));
  const std::string address = address_in(data_dir / "wallet.key");
  // 68 is "ovk1" plus 64 hex digits.
  ASSERT_EQ(address.size(), 68u);
  // After a wizard run the box shows Mining and Config instead of Status, and the commands are
  // listed as next steps.
  EXPECT_EQ(scripted.out(),
            " First time? Let's set up your node.\n"
            "\n"
            " ✓ Wallet created\n"
            "   Address : " +
                address +
                "\n"
                "   Saved to: " +
                (data_dir / "wallet.key").string() +
                "  [chmod 600]\n"
                "\n"
                " No peer given (connect peers with `olvek node start --seed <ip:port>`)\n"
                "\n"
                " ┌──────────────────────────────────────┐\n"
                " │  Address : " +
                address.substr(0, 20) +
                "      │\n"
                " │  Network : testnet                   │\n"
                " │  Mining  : disabled                  │\n"
                " │  Config  : saved                     │\n"
                " └──────────────────────────────────────┘\n"
                "\n"
                " Next steps:\n"
                "   olvek node start --rpc-port 8082     — Start the P2P node\n"
                "   olvek status         — Check node status\n"
                "   olvek send <addr> <amount>  — Send OVK\n"
                "\n");
  // Each prompt is followed by the reply as the wizard read it, so Enter shows as "yes" under
  // [Y/n] and as "no" under [y/N].
  EXPECT_EQ(scripted.err(),
            " Generate a new wallet? [Y/n] yes\n"
            " Start mining automatically? [y/N] no\n"
            " Add a known peer? (leave empty to scan local network): \n");
}

// Mining and a peer: the suggested command mines and dials it, and nothing
// claims the peer was contacted.
TEST(WizardTest, ImportOnTestnetWithMiningAndAPeer) {
  TestHome home;
  fs::path data_dir = home.path / ".olvek-testnet";
  // Declining generation makes the wizard ask for the key, then mining, then the peer.
  ScriptedConsole scripted("n\n" + kSeed + "\ny\n127.0.0.7:9333\n");
  ASSERT_TRUE(run_wizard(true, data_dir, data_dir / "wallet.key", scripted.console));
  // An imported wallet has no "Saved to" line. On testnet each command carries --testnet, and the
  // start command gains --mine and --seed for the chosen answers.
  EXPECT_EQ(scripted.out(),
            " First time? Let's set up your node.\n"
            "\n"
            " ✓ Wallet imported\n"
            "   Address : " +
                kAddress +
                "\n"
                "\n"
                " Peer 127.0.0.7:9333 noted: the node start command below dials it\n"
                "\n"
                " ┌──────────────────────────────────────┐\n"
                " │  Address : ovk1d75a980182b10ab7      │\n"
                " │  Network : testnet                   │\n"
                " │  Mining  : enabled                   │\n"
                " │  Config  : saved                     │\n"
                " └──────────────────────────────────────┘\n"
                "\n"
                " [TESTNET] Data directory: " +
                data_dir.string() +
                "\n"
                "\n"
                " Next steps:\n"
                "   olvek --testnet node start --rpc-port 8082 --mine --seed 127.0.0.7:9333     — Start the P2P node "
                "and mine\n"
                "   olvek --testnet status         — Check node status\n"
                "   olvek --testnet send <addr> <amount>  — Send OVK\n"
                "\n");
  // Nothing follows the key prompt but a line end, so the secret is not repeated on the error
  // stream.
  EXPECT_EQ(scripted.err(),
            " Generate a new wallet? [Y/n] no\n"
            " Enter your private key (hex): \n"
            " Start mining automatically? [y/N] yes\n"
            " Add a known peer? (leave empty to scan local network): 127.0.0.7:9333\n");
}

// A pseudo-terminal standing in for the user's: answers are typed on its
// master side once their question shows there, and everything the terminal
// displays (questions, echoed keys) is kept.
struct ScriptedTerminal {
  // The side the test reads and types on.
  int master = -1;
  // The side the code under test uses as its terminal; its owner closes it, since the destructor
  // closes only the master.
  int slave = -1;
  std::string shown;

  // Null modes and size give the pseudo-terminal default modes, echo among them, as a precondition
  // checked later.
  ScriptedTerminal() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~ScriptedTerminal() { ::close(master); }

  // Reads what is displayed; false when nothing came for a long while (a
  // guard against a hang, not a measure).
  bool read_more() {
    pollfd ready{master, POLLIN, 0};
    // Waits up to 20000 ms for output.
    if (::poll(&ready, 1, 20000) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(master, buffer, sizeof buffer);
    // An error or end of file also ends reading, so play gives up instead of looping.
    if (got <= 0) return false;
    shown.append(buffer, static_cast<size_t>(got));
    return true;
  }

  // For each (question, keys): waits until the question shows, then types the keys.
  void play(const std::vector<std::pair<std::string, std::string>>& script) {
    // Searching from just past the last matched question lets a repeated question, such as the
    // peer one, match its next showing and not one already answered.
    size_t from = 0;
    for (const auto& [question, keys] : script) {
      size_t at;
      while ((at = shown.find(question, from)) == std::string::npos) {
        // On a timeout the rest of the script is left untyped.
        if (!read_more()) return;
      }
      from = at + question.size();
      // All keys of an answer are written at once; the terminal's current mode decides how the
      // reader receives them.
      EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
  }
};

TEST(WizardTest, AnswersTypedOnATerminal) {
  // "x" is no reply to this one-key question, so it is ignored and "n" is taken with no Enter
  // needed.
  const std::pair<std::string, std::string> generate_no = {" Generate a new wallet? [Y/n] ", "xn"};
  // Leading spaces must be trimmed, and the key must never show on the terminal.
  const std::pair<std::string, std::string> secret = {" Enter your private key (hex): ", "  " + kSeed + "\n"};
  // A carriage return is Enter here and takes the default, no.
  const std::pair<std::string, std::string> mining_no = {" Start mining automatically? [y/N] ", "\r"};
  // Only the prompt's tail is matched, so each time the question is asked again matches too.
  const std::string peer_question = "scan local network): ";
  // The opening every refusal line shares; counting it checks that no extra refusal appears.
  const std::string refused = " \xE2\x9C\x97 The node would not dial that: ";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> script;
    std::string error;
    std::string seeds_line;  // in config.toml
    std::string seed_words;  // of the suggested node start
    // The terminal turns each newline into CR LF on output, hence "\r\n" at the end of each
    // refusal.
    std::vector<std::string> refusals;
  } cases[] = {
      {"one key each, secret unseen",
       {generate_no, secret, mining_no, {peer_question, "127.0.0.7:9333\n"}},
       "",
       "seeds = [\"127.0.0.7:9333\"]",
       " --seed 127.0.0.7:9333 ",
       {}},
      {"peers the node would not dial are asked again; the one it dials is quoted for the shell",
       {generate_no,
        secret,
        mining_no,
        {peer_question, "a\"b\\c:1\n"},
        {peer_question, "127.0.0.1:99999\n"},
        {peer_question, "127.0.0.7\n"},
        {peer_question, "[::1]:8333\n"}},
       "",
       "seeds = [\"[::1]:8333\"]",
       " --seed '[::1]:8333' ",
       {refused + "a host name; seeds are numeric IP addresses (IP:PORT), names are not resolved. Type IP:PORT, or "
                  "leave it empty.\r\n",
        refused + "the port is not a number from 0 to 65535. Type IP:PORT, or leave it empty.\r\n",
        refused + "no port (IP:PORT). Type IP:PORT, or leave it empty.\r\n"}},
      {"ctrl-d ends the input",
       {{" Generate a new wallet? [Y/n] ", "\x04"}},
       "IO error: unexpected end of file\n\nCaused by:\n    unexpected end of file",
       "",
       "",
       {}},
  };
  // In the second case the first two peers are refused as a host name and as a port above 65535,
  // the third for having no port, and "[::1]:8333" is kept. The suggested command single-quotes
  // it, since square brackets are special to the shell.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    fs::path data_dir = home.path / ".olvek";
    ScriptedTerminal terminal;
    termios before{};
    ASSERT_EQ(::tcgetattr(terminal.slave, &before), 0);
    ScriptedConsole scripted("");
    // Error and input move to the slave, while output stays a memory stream; dup gives each stream
    // its own descriptor, so closing both does not close one twice.
    std::fclose(scripted.console.err);
    std::fclose(scripted.console.in);
    scripted.console.err = ::fdopen(::dup(terminal.slave), "w");
    scripted.console.in = ::fdopen(terminal.slave, "r");
    // Marks the input as a terminal, the case in which the wizard reads one key at a time and
    // hides the secret.
    scripted.console.in_is_terminal = true;

    // Answers are typed on a second thread while the wizard blocks reading on this one; join waits
    // until the script is played or abandoned.
    std::thread typist([&] { terminal.play(c.script); });
    CommandResult result = run_wizard(false, data_dir, data_dir / "wallet.key", scripted.console);
    typist.join();
    EXPECT_EQ(result ? "" : result.error().report(), c.error);

    termios after{};
    ASSERT_EQ(::tcgetattr(terminal.slave, &after), 0);
    // Whatever modes the wizard set for its questions must be back as they were.
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    ::fcntl(terminal.master, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    // Non-blocking reads drain what was displayed after the last answer; the loop stops once read
    // finds nothing left.
    for (ssize_t got; (got = ::read(terminal.master, buffer, sizeof buffer)) > 0;) terminal.shown.append(buffer, got);
    EXPECT_EQ(terminal.shown.find(kSeed.substr(0, 16)), std::string::npos) << terminal.shown;
    // A failed run creates nothing, not even the data directory.
    if (!c.error.empty()) {
      EXPECT_FALSE(fs::exists(data_dir));
      continue;
    }
    // A one-key answer is shown as the word it stands for.
    EXPECT_NE(terminal.shown.find("[Y/n] no"), std::string::npos) << terminal.shown;
    EXPECT_NE(terminal.shown.find("[y/N] no"), std::string::npos) << terminal.shown;
    const std::string& last_peer = c.script.back().second;
    // The last peer, without its newline, must appear echoed right after the prompt.
    EXPECT_NE(terminal.shown.find("network): " + last_peer.substr(0, last_peer.size() - 1)), std::string::npos)
        << terminal.shown;  // echoed
    EXPECT_EQ(occurrences(terminal.shown, refused), c.refusals.size()) << terminal.shown;
    for (const std::string& refusal : c.refusals) {
      EXPECT_NE(terminal.shown.find(refusal), std::string::npos) << terminal.shown;
    }
    // The wizard only notes a peer and never reports a connection.
    EXPECT_EQ(terminal.shown.find("Connecting"), std::string::npos) << terminal.shown;  // nothing is contacted
    EXPECT_EQ(address_in(data_dir / "wallet.key"), kAddress);
    EXPECT_EQ(file_bytes(data_dir / "config.toml"), expected_config("false", c.seeds_line));
    // The suggested start command carries the seed exactly as the case expects, quoted or not.
    EXPECT_NE(scripted.out().find("   olvek node start --rpc-port 8082" + c.seed_words), std::string::npos)
        << scripted.out();
  }
}

// Runs olvek without arguments with the terminal's slave side as its
// controlling terminal, so keys typed on the master reach it as a user's
// would, Ctrl-C included; plays `script` and returns the wait status.
int run_olvek_on(ScriptedTerminal& terminal, const fs::path& home,
                 const std::vector<std::pair<std::string, std::string>>& script) {
  // Only HOME and PATH are passed, so the binary finds its data under the test home and inherits
  // nothing else.
  std::string home_variable = "HOME=" + home.string();
  char* argv[] = {const_cast<char*>(OLVEK_BINARY), nullptr};
  char* envp[] = {home_variable.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = ::fork();
  // A new session plus TIOCSCTTY makes the slave the child's controlling terminal, so a typed ^C
  // raises SIGINT in it.
  if (pid == 0) {
    ::setsid();
    ::ioctl(terminal.slave, TIOCSCTTY, 0);
    // Standard input, output and error all become the terminal.
    for (int fd = 0; fd < 3; ++fd) ::dup2(terminal.slave, fd);
    ::signal(SIGINT, SIG_DFL);  // whatever the test runner was started with
    ::execve(OLVEK_BINARY, argv, envp);
    ::_exit(127);
  }
  // The parent plays the script while the child runs.
  terminal.play(script);
  int status = 0;
  // A guard against a hang, not a measure: a child that outlives it is killed.
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    // Polled every 10 ms; after 2000 polls the child is killed, and the loop goes on until it is
    // reaped.
    if (waited == 2000) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(milliseconds(10));
  }
  return status;
}

// An interrupt while a question has the terminal in another mode puts the
// user's modes back, then ends the process as the interrupt always does.
TEST(WizardTest, CtrlCAtAPromptRestoresTheTerminal) {
  // A one-key question, so "n" needs no Enter.
  const std::pair<std::string, std::string> generate_no = {" Generate a new wallet? [Y/n] ", "n"};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> script;
  } cases[] = {
      {"one-key question", {{" Generate a new wallet? [Y/n] ", "\x03"}}},
      {"unseen secret", {generate_no, {" Enter your private key (hex): ", "\x03"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    ScriptedTerminal terminal;
    termios before{};
    ASSERT_EQ(::tcgetattr(terminal.slave, &before), 0);
    // Echo has to be on at the start for its restoration to mean anything.
    ASSERT_TRUE(before.c_lflag & ECHO);
    int status = run_olvek_on(terminal, home.path, c.script);
    // The process must die from SIGINT itself, not exit with a status code.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << terminal.shown;
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal.slave, &after), 0);
    // Canonical input, echo and signal generation must all be as they were before the run.
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG));
    // Interrupted before the first answer was complete, nothing was created.
    EXPECT_FALSE(fs::exists(home.path / ".olvek"));
    ::close(terminal.slave);
  }
}

TEST(WizardTest, NeverReplacesWhatStandsAtTheWalletPath) {
  const struct {
    const char* name;
    bool dangling_link;
  } cases[] = {{"existing file", false}, {"dangling symbolic link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    fs::path data_dir = home.path / ".olvek";
    fs::create_directories(data_dir);
    fs::path wallet_file = data_dir / "wallet.key";
    fs::path target = home.path / "elsewhere.key";
    if (c.dangling_link) {
      // A link to a file that does not exist: following it to write would create the target.
      fs::create_symlink(target, wallet_file);
    } else {
      write_file(wallet_file, "the only copy");
    }
    // Default answers, so a wizard that went ahead would write a wallet and a config.
    ScriptedConsole scripted("\n\n\n");
    // The welcome screen sees the link, names it and runs no wizard; the
    // wizard itself refuses to write over what is there.
    CommandResult result = c.dangling_link ? welcome_screen(false, scripted.console)
                                           : run_wizard(false, data_dir, wallet_file, scripted.console);
    ASSERT_FALSE(result);
    // The link is named with its target and the missing-file error; the existing file yields
    // EEXIST from the save, with its content untouched.
    EXPECT_EQ(result.error().report(),
              c.dangling_link ? "Failed to read wallet file: " + wallet_file.string() + " is a symbolic link to " +
                                    target.string() + ": No such file or directory (os error 2)"
                              : "Failed to save wallet " + wallet_file.string() + ": File exists (os error 17)");
    // Nothing was created through the link.
    EXPECT_FALSE(fs::exists(target));
    if (!c.dangling_link) {
      EXPECT_EQ(file_bytes(wallet_file), "the only copy");
    }
    EXPECT_FALSE(fs::exists(data_dir / "config.toml"));
  }
}

TEST(WelcomeProcessTest, FirstRunThenTheBox) {
  TestHome home;
  fs::path data_dir = home.path / ".olvek";
  // Three Enter presses take every default, in a real process without a terminal.
  ProcessRun first = run_olvek({}, home.path, "\n\n\n");
  ASSERT_EQ(first.status, 0) << first.err;
  // rfind at position 0 is a starts-with check: banner, version, then the greeting.
  EXPECT_EQ(first.out.rfind(banner(false) + kVersion + " First time? Let's set up your node.\n", 0), 0u);
  EXPECT_EQ(first.err.find('\x1b'), std::string::npos);  // standard error is no terminal here
  EXPECT_EQ(mode_of(data_dir / "wallet.key"), 0600u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(file_bytes(data_dir / "config.toml"), expected_config("false", "seeds = []"));

  // A later command reads the saved wallet, which confirms the address the wizard showed.
  ProcessRun info = run_olvek({"wallet", "info"}, home.path);
  ASSERT_EQ(info.status, 0) << info.err;
  // The output begins with "Address: " followed by the 68-character address.
  const std::string address = info.out.substr(std::string("Address: ").size(), 68);
  EXPECT_NE(first.out.find("   Address : " + address + "\n"), std::string::npos);

  // A second run with no input finds the wallet and shows the box instead of the wizard.
  ProcessRun again = run_olvek({}, home.path);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_NE(again.out.find(" │  Address : " + address.substr(0, 20) + " "), std::string::npos);
  // The second run leaves the config as the wizard wrote it.
  EXPECT_EQ(file_bytes(data_dir / "config.toml"), expected_config("false", "seeds = []"));
}

TEST(WelcomeProcessTest, EndedInputFailsThroughTheEntry) {
  TestHome home;
  // With empty input the first question hits end of file, and the process exits with status 1.
  ProcessRun run = run_olvek({"--testnet"}, home.path, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, banner(true) + kVersion + " First time? Let's set up your node.\n\n");
  // The prompt is ended by a line break, then the entry prints "Error: " and the report.
  EXPECT_EQ(run.err,
            " Generate a new wallet? [Y/n] \nError: IO error: unexpected end of file\n\nCaused by:\n"
            "    unexpected end of file\n");
  // The data directory is not created when no answer was read.
  EXPECT_FALSE(fs::exists(home.path / ".olvek-testnet"));
}

}  // namespace
}  // namespace olvek::cli

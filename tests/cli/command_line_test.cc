/*
 * Checks Cli::parse against a table of argument lists, each mapped either to the command record it
 * should build or to an answer (help, version or refusal) judged by stream, exit status and first
 * line. Further tests fix the exact help and refusal texts, require every way of asking for one
 * help page to print identical text, check which amount spellings survive as typed text, and
 * confirm that the argc/argv form drops the program path. Expected node records are built from
 * node_start_defaults(), so only the fields a row changes are spelled out.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "cli_test_text.h"
#include "node_start_defaults.h"

namespace olvek::cli {
namespace {

using Stream = ParseOutcome::Stream;

// Help, version or refusal, judged by stream, status and first line.
struct Answer {
  // Stdout for help and version; Stderr for refusals and for a command group given without a
  // subcommand.
  Stream stream;
  // 0 for help and version; 2 for every refusal and for a bare command group such as "node" alone.
  int status;
  // Compared with the answer's text only up to its first newline, so long help and usage bodies
  // need not be repeated in the table.
  std::string first_line;
};

// One argument list without the program name, and what parsing it must produce: a full Cli record
// compared with ==, or an Answer.
struct Row {
  std::vector<std::string> words;
  std::variant<Cli, Answer> expected;
};

// Starts from the record a plain "node start" yields and applies `change`, so a row's expected
// record differs from the defaults only in the fields its lambda sets; e.g. start_with([](auto& s)
// { s.port = 0; }) is the defaults with port 0.
template <class F>
NodeAction::Start start_with(F change) {
  NodeAction::Start start = node_start_defaults();
  change(start);
  return start;
}

// Cli's first member is the --testnet flag and its second the command, here a Node wrapping one
// Start action; Cli{} has neither flag nor command, which the table expects for an empty list.
Cli node(NodeAction::Start start, bool testnet = false) { return {testnet, Commands{Commands::Node{{start}}}}; }
Cli wallet(WalletAction action) { return {false, Commands{Commands::Wallet{action}}}; }
Cli send(std::string dest, std::string amount) {
  return {false, Commands{Commands::Send{std::move(dest), std::move(amount)}}};
}
// bench(100, false) is what a bare "bench" parses to: count 100, no --save.
Cli bench(uint32_t count, bool save) { return {false, Commands{Commands::Bench{count, save}}}; }

// out() and err() build the two usual answers: help or version text on standard output with status
// 0, and a refusal on standard error with status 2. Bare command groups such as "node" use an
// Answer built by hand, since they print help to standard error with status 2.
Answer out(std::string first_line) { return {Stream::Stdout, 0, std::move(first_line)}; }
Answer err(std::string first_line) { return {Stream::Stderr, 2, std::move(first_line)}; }

// Brackets each word so empty and space-holding words stay visible in failure traces: {"--port",
// ""} gives "[--port][]" and {"-p", " 1"} gives "[-p][ 1]".
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += "[" + w + "]";
  return text;
}

TEST(CommandLineTest, ParsesEveryLineAsTheTableSays) {
  const std::string root_about = "OLVEK \u2014 instant CPU-only cryptocurrency";
  // Rules the table pins: --testnet is accepted once anywhere along the command path and refused
  // on a second use at any level; a separate word starting with '-' is not taken as an option's
  // value (--port -1 is an unexpected argument, --port=-1 a range error); numbers that fit a
  // signed 64-bit integer but exceed the field report a range, larger ones report overflow even
  // with trailing junk; the first decisive word wins, so --bogus --help refuses while --help
  // --bogus prints help; seeds and send arguments must be UTF-8, key paths need not be.
  const Row rows[] = {
      // No command: the welcome screen.
      {{}, Cli{}},
      {{"--testnet"}, Cli{true, std::nullopt}},
      // --testnet at every level.
      {{"--testnet", "node", "start"}, node(node_start_defaults(), true)},
      {{"node", "--testnet", "start"}, node(node_start_defaults(), true)},
      {{"node", "start", "--testnet"}, node(node_start_defaults(), true)},
      {{"--testnet", "node", "start", "--testnet"},
       err("error: the argument '--testnet' cannot be used multiple times")},
      // node start: defaults, repeatable seeds, value forms.
      {{"node", "start"}, node(node_start_defaults())},
      {{"node", "start", "-s", "a:1", "--seed", "b:2", "-s", "c:3"}, node(start_with([](auto& s) {
         // Seeds collect in the order given, whether written -s or --seed.
         s.seed = {"a:1", "b:2", "c:3"};
       }))},
      {{"node", "start", "--seed=x=1", "-sy", "--seed", ""}, node(start_with([](auto& s) {
         // A value is split off at the first '=' only, so "--seed=x=1" keeps "x=1"; "-sy" glues
         // the value to the short flag; an empty separate word is kept as an empty seed.
         s.seed = {"x=1", "y", ""};
       }))},
      {{"node", "start", "--port", "0"}, node(start_with([](auto& s) { s.port = 0; }))},
      {{"node", "start", "-p8334"}, node(start_with([](auto& s) { s.port = 8334; }))},
      {{"node", "start", "-p=8334", "-s=a=1", "-s="}, node(start_with([](auto& s) {
         // With a short flag a leading '=' is dropped: "-p=8334" gives 8334 and "-s=" an empty
         // seed, while "-s=a=1" keeps "a=1".
         s.port = 8334;
         s.seed = {"a=1", ""};
       }))},
      {{"node", "start", "--port=+65535"}, node(start_with([](auto& s) { s.port = 65535; }))},
      {{"node", "start", "--threads", "4"}, node(start_with([](auto& s) { s.threads = 4; }))},
      {{"node", "start", "--threads", "0"}, node(start_with([](auto& s) { s.threads = 0; }))},
      {{"node", "start", "--threads", "4294967295"}, node(start_with([](auto& s) { s.threads = 4294967295u; }))},
      {{"node", "start", "--no-discovery", "--mine", "--threads", "8", "--rpc-port", "8082", "--pool",
        "http://127.0.0.1:9000", "--address", "not-an-address", "--pubkey", "zz", "--worker", "rig1"},
       node(start_with([](auto& s) {
         // Parsing stores pool, address, pubkey and worker exactly as given; "not-an-address" and
         // "zz" are accepted here, so parsing does not check their form.
         s.no_discovery = true;
         s.mine = true;
         s.threads = 8;
         s.rpc_port = 8082;
         s.pool = "http://127.0.0.1:9000";
         s.address = "not-an-address";
         s.pubkey = "zz";
         s.worker = "rig1";
       }))},
      {{"node", "start", "--pool", "", "--worker="}, node(start_with([](auto& s) {
         // Empty values replace the defaults: the worker becomes "" rather than the "default" its
         // help text names.
         s.pool = "";
         s.worker = "";
       }))},
      // Integer refusals.
      {{"node", "start", "--port", "65536"},
       err("error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535")},
      {{"node", "start", "--port=-1"}, err("error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535")},
      {{"node", "start", "--port", "-1"}, err("error: unexpected argument '-1' found")},
      {{"node", "start", "--rpc-port", "8o82"},
       err("error: invalid value '8o82' for '--rpc-port <RPC_PORT>': invalid digit found in string")},
      {{"node", "start", "-p", "0x10"},
       err("error: invalid value '0x10' for '--port <PORT>': invalid digit found in string")},
      {{"node", "start", "-p", " 1"},
       err("error: invalid value ' 1' for '--port <PORT>': invalid digit found in string")},
      {{"node", "start", "-p", "+"},
       err("error: invalid value '+' for '--port <PORT>': invalid digit found in string")},
      {{"node", "start", "--port", ""},
       err("error: invalid value '' for '--port <PORT>': cannot parse integer from empty string")},
      {{"node", "start", "--threads", "4294967296"},
       err("error: invalid value '4294967296' for '--threads <THREADS>': 4294967296 is not in 0..=4294967295")},
      {{"node", "start", "--threads", "9223372036854775808"},
       err("error: invalid value '9223372036854775808' for '--threads <THREADS>': number too large to fit in target "
           "type")},
      {{"node", "start", "--threads", "99999999999999999999x"},
       err("error: invalid value '99999999999999999999x' for '--threads <THREADS>': number too large to fit in "
           "target type")},
      {{"node", "start", "--threads=-9223372036854775809"},
       err("error: invalid value '-9223372036854775809' for '--threads <THREADS>': number too small to fit in target "
           "type")},
      // Values and repeats.
      {{"node", "start", "--port"}, err("error: a value is required for '--port <PORT>' but none was supplied")},
      {{"node", "start", "--port", "--mine"},
       err("error: a value is required for '--port <PORT>' but none was supplied")},
      {{"node", "start", "--port", "-h"}, err("error: a value is required for '--port <PORT>' but none was supplied")},
      {{"node", "start", "--port", "1", "--port"},
       err("error: a value is required for '--port <PORT>' but none was supplied")},
      {{"node", "start", "--port", "--bogus"}, err("error: unexpected argument '--bogus' found")},
      {{"node", "start", "--port", "--", "1"}, err("error: unexpected argument '1' found")},
      {{"node", "start", "--port", "--"}, err("error: a value is required for '--port <PORT>' but none was supplied")},
      {{"node", "start", "--mine", "--mine"}, err("error: the argument '--mine' cannot be used multiple times")},
      {{"node", "start", "-p", "1", "--port", "2"},
       err("error: the argument '--port <PORT>' cannot be used multiple times")},
      {{"node", "start", "--mine=yes"}, err("error: unexpected value 'yes' for '--mine' found; no more were expected")},
      {{"node", "start", "--seed", "\xff"}, err("error: invalid UTF-8 was detected in one or more arguments")},
      {{"node", "start", "--bogus", "--help"}, err("error: unexpected argument '--bogus' found")},
      {{"node", "start", "--help", "--bogus"}, out("Start the P2P node")},
      // wallet.
      {{"wallet", "generate"}, wallet({WalletAction::Generate{}})},
      {{"wallet", "info"}, wallet({WalletAction::Info{}})},
      {{"wallet", "info", "-k", "dir/my.key"}, wallet({WalletAction::Info{"dir/my.key"}})},
      {{"wallet", "info", "--key=\xff/x.key"}, wallet({WalletAction::Info{"\xff/x.key"}})},
      {{"wallet", "info", "-k"}, err("error: a value is required for '--key <KEY>' but none was supplied")},
      {{"wallet", "generate", "-k", "x"}, err("error: unexpected argument '-k' found")},
      // send.
      {{"send", "ovk1abc", "10.5"}, send("ovk1abc", "10.5")},
      {{"send", "\xc3\xa9", "1e3"}, send("\xc3\xa9", "1e3")},
      {{"send", "x", "--", "-5"}, send("x", "-5")},
      {{"send", "--", "-x", "-5"}, send("-x", "-5")},
      {{"send", "x", "-5"}, err("error: unexpected argument '-5' found")},
      {{"send", "x", "1", "2"}, err("error: unexpected argument '2' found")},
      {{"send", "x", "10,5"}, err("error: invalid value '10,5' for '<AMOUNT>': invalid float literal")},
      {{"send", "x", ""}, err("error: invalid value '' for '<AMOUNT>': cannot parse float from empty string")},
      {{"send", "x"}, err("error: the following required arguments were not provided:")},
      {{"send"}, err("error: the following required arguments were not provided:")},
      {{"send", "\xff", "1"}, err("error: invalid UTF-8 was detected in one or more arguments")},
      // status and bench.
      {{"status"}, Cli{false, Commands{Commands::Status{}}}},
      {{"status", "now"}, err("error: unexpected argument 'now' found")},
      {{"bench"}, bench(100, false)},
      {{"bench", "--count", "0", "--save"}, bench(0, true)},
      // Help and version.
      {{"--help"}, out(root_about)},
      {{"-h"}, out(root_about)},
      {{"help"}, out(root_about)},
      {{"help", "node"}, out("Start a OLVEK P2P node")},
      {{"help", "node", "start"}, out("Start the P2P node")},
      {{"node", "help", "start"}, out("Start the P2P node")},
      {{"wallet", "help"}, out("Wallet management")},
      {{"help", "help"}, out("Print this message or the help of the given subcommand(s)")},
      {{"help", "--help"}, out("Print this message or the help of the given subcommand(s)")},
      {{"wallet", "help", "-h"}, out("Print this message or the help of the given subcommand(s)")},
      {{"send", "--help"}, out("Send OVK to a recipient")},
      {{"wallet", "info", "-h"}, out("Show wallet info")},
      {{"help", "bogus"}, err("error: unrecognized subcommand 'bogus'")},
      {{"help", "node", "stop"}, err("error: unrecognized subcommand 'stop'")},
      {{"help", "--bogus"}, err("error: unexpected argument '--bogus' found")},
      {{"--version"}, out("olvek 0.2.0")},
      {{"-V"}, out("olvek 0.2.0")},
      {{"--testnet", "-V"}, out("olvek 0.2.0")},
      {{"node", "--version"}, err("error: unexpected argument '--version' found")},
      {{"wallet", "info", "-V"}, err("error: unexpected argument '-V' found")},
      // Missing and unknown subcommands.
      {{"node"}, {Answer{Stream::Stderr, 2, "Start a OLVEK P2P node"}}},
      {{"wallet"}, {Answer{Stream::Stderr, 2, "Wallet management"}}},
      {{"node", "--testnet"}, err("error: 'olvek node' requires a subcommand but one was not provided")},
      {{"wallet", "--testnet"}, err("error: 'olvek wallet' requires a subcommand but one was not provided")},
      {{"bogus"}, err("error: unrecognized subcommand 'bogus'")},
      {{"node", "stop"}, err("error: unrecognized subcommand 'stop'")},
      {{"--bogus"}, err("error: unexpected argument '--bogus' found")},
      {{"--port", "1"}, err("error: unexpected argument '--port' found")},
      {{"-x"}, err("error: unexpected argument '-x' found")},
      {{"-"}, err("error: unexpected argument '-' found")},
      {{"--", "node"}, err("error: unexpected argument 'node' found")},
  };
  // Each row runs under a trace naming its words, so a failure shows which row it was; a row
  // expecting a record fails at once if parsing gave an answer, printing that answer's text.
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.words));
    ParseResult result = Cli::parse(row.words);
    if (const Cli* expected = std::get_if<Cli>(&row.expected)) {
      const Cli* got = std::get_if<Cli>(&result);
      ASSERT_NE(got, nullptr) << std::get<ParseOutcome>(result).text;
      EXPECT_EQ(*got, *expected);
      continue;
    }
    // Otherwise the row expects an answer; getting a record instead is a fatal failure, and the
    // full text is printed when only the first line differs.
    const Answer& expected = std::get<Answer>(row.expected);
    const ParseOutcome* got = std::get_if<ParseOutcome>(&result);
    ASSERT_NE(got, nullptr) << "parsed to a record";
    EXPECT_EQ(got->stream, expected.stream);
    EXPECT_EQ(got->status, expected.status);
    // first_line cuts at the first '\n', so "error: the following required arguments were not
    // provided:" matches although the missing names follow on later lines.
    EXPECT_EQ(first_line(got->text), expected.first_line) << got->text;
  }
}

// The parser takes the number's text as typed; `send` reads its value.
TEST(CommandLineTest, AmountsAreDecimalNumbersOrInfinityOrNanKeptAsTyped) {
  // Accepted spellings include a leading '+', a bare leading or trailing point, exponents of
  // either case and sign, infinity in several cases, and values outside double range such as
  // 1e400; each must come back character for character in Send::amount.
  for (std::string text :
       {"10.5", "+1", ".5", "5.", "1E+2", "2e-1", "inf", "INF", "Infinity", "1e400", "1e-400", "0", "1.0000001"}) {
    SCOPED_TRACE(text);
    ParseResult result = Cli::parse(std::vector<std::string>{"send", "x", text});
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<ParseOutcome>(result).text;
    EXPECT_EQ(std::get<Commands::Send>(std::get<Cli>(result).command->value).amount, text);
  }
  // NaN forms go after "--" so that "-nan", which starts with '-', is read as the amount rather
  // than as a flag; without it parsing reports an unexpected argument, as the table shows for
  // "-5".
  for (std::string text : {"NaN", "nan", "-nan"}) {
    ParseResult result = Cli::parse(std::vector<std::string>{"send", "x", "--", text});
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << text;
    EXPECT_EQ(std::get<Commands::Send>(std::get<Cli>(result).command->value).amount, text);
  }
  // Refused forms: comma decimals, surrounding spaces, hex, an exponent lacking digits or
  // mantissa, a lone point, truncated infinity, two points, nan with a payload, digit separators
  // and a doubled sign; each gives the same invalid float literal message naming the text.
  for (std::string text : {"10,5", " 1", "1 ", "0x10", "1e", "e3", ".", "infinit", "1.2.3", "nan(1)", "1_000", "++1"}) {
    SCOPED_TRACE(text);
    ParseResult result = Cli::parse(std::vector<std::string>{"send", "x", text});
    ASSERT_TRUE(std::holds_alternative<ParseOutcome>(result));
    EXPECT_EQ(first_line(std::get<ParseOutcome>(result).text),
              "error: invalid value '" + text + "' for '<AMOUNT>': invalid float literal");
  }
}

// Returns the printed text of a help, version or refusal; if `words` parse to a record, std::get
// throws std::bad_variant_access and the calling test fails.
std::string text_of(std::vector<std::string> words) {
  ParseResult result = Cli::parse(words);
  return std::get<ParseOutcome>(result).text;
}

// Pins full pages for the root, send, node start, bench and wallet info, including column
// alignment and the [default: ...] notes.
TEST(CommandLineTest, HelpListsCommandsArgumentsAndOptionsWithDefaults) {
  EXPECT_EQ(text_of({"--help"}),
            "OLVEK \u2014 instant CPU-only cryptocurrency\n"
            "\n"
            "Usage: olvek [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  node    Start a OLVEK P2P node\n"
            "  wallet  Wallet management\n"
            "  send    Send OVK to a recipient\n"
            "  status  Show node status (peers, mempool, etc.)\n"
            "  bench   Run performance benchmarks\n"
            "  help    Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --testnet  Use testnet configuration\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
  EXPECT_EQ(text_of({"send", "-h"}),
            "Send OVK to a recipient\n"
            "\n"
            "Usage: olvek send [OPTIONS] <DEST> <AMOUNT>\n"
            "\n"
            "Arguments:\n"
            "  <DEST>    Recipient address (ovk1...)\n"
            "  <AMOUNT>  Amount in OVK (e.g. 10.5)\n"
            "\n"
            "Options:\n"
            "      --testnet  Use testnet configuration\n"
            "  -h, --help     Print help\n");
  // Checks key lines one by one first, so a failure names the line that is missing before the
  // whole-page comparison below.
  std::string start = text_of({"node", "start", "--help"});
  for (const char* line : {
           "Usage: olvek node start [OPTIONS]\n",
           "  -p, --port <PORT>          TCP listen port (default: 8333) [default: 8333]\n",
           "  -s, --seed <SEED>          Seed node addresses (host:port)\n",
           "      --no-discovery         Disable UDP local peer discovery\n",
           "      --threads <THREADS>    Number of mining threads (requires --mine) [default: 1]\n",
           "      --rpc-port <RPC_PORT>  Enable HTTP REST API on this port (default: disabled)\n",
           "      --pool <POOL>          Mine in pool mode \u2014 submit shares to this pool URL (e.g. ",
           "      --worker <WORKER>      Worker name shown in pool dashboard (e.g. \"rig1\", \"laptop\") "
           "[default: default]\n",
           "      --testnet              Use testnet configuration\n",
       }) {
    EXPECT_NE(start.find(line), std::string::npos) << line;
  }
  // Only the root offers --version, so this subcommand page must not mention it.
  EXPECT_EQ(start.find("--version"), std::string::npos);
  // The root's switch shares the first place among a subcommand's options.
  EXPECT_EQ(start,
            "Start the P2P node\n"
            "\n"
            "Usage: olvek node start [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -p, --port <PORT>          TCP listen port (default: 8333) [default: 8333]\n"
            "      --testnet              Use testnet configuration\n"
            "  -s, --seed <SEED>          Seed node addresses (host:port)\n"
            "      --no-discovery         Disable UDP local peer discovery\n"
            "      --mine                 Enable mining while running the node\n"
            "      --threads <THREADS>    Number of mining threads (requires --mine) [default: 1]\n"
            "      --rpc-port <RPC_PORT>  Enable HTTP REST API on this port (default: disabled)\n"
            "      --pool <POOL>          Mine in pool mode \u2014 submit shares to this pool URL (e.g. "
            "https://pool.example)\n"
            "      --address <ADDRESS>    Payout address for pool mining (ovk1...) \u2014 overrides local wallet\n"
            "      --pubkey <PUBKEY>      Public key hex for pool mining \u2014 use with web wallet pubkey (32 bytes "
            "hex)\n"
            "      --worker <WORKER>      Worker name shown in pool dashboard (e.g. \"rig1\", \"laptop\") "
            "[default: default]\n"
            "  -h, --help                 Print help\n");
  EXPECT_EQ(text_of({"bench", "--help"}),
            "Run performance benchmarks\n"
            "\n"
            "Usage: olvek bench [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --count <COUNT>  Number of iterations per benchmark [default: 100]\n"
            "      --testnet        Use testnet configuration\n"
            "      --save           Save results to benchmarks/ directory\n"
            "  -h, --help           Print help\n");
  EXPECT_EQ(text_of({"wallet", "info", "--help"}),
            "Show wallet info\n"
            "\n"
            "Usage: olvek wallet info [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -k, --key <KEY>  Path to wallet key file\n"
            "      --testnet    Use testnet configuration\n"
            "  -h, --help       Print help\n");
  // The short flag prints the same option lines as --help.
  EXPECT_NE(text_of({"bench", "-h"}).find("      --count <COUNT>  Number of iterations per benchmark [default: 100]\n"),
            std::string::npos);
}

// Each group lists invocations that must print exactly the text of the group's first one. A bare
// "node" belongs with node --help although the table shows it goes to standard error with status
// 2; only the text is compared here.
TEST(CommandLineTest, EveryWayOfAskingForHelpGivesTheSameText) {
  const std::vector<std::vector<std::vector<std::string>>> groups = {
      {{"--help"}, {"-h"}, {"help"}},
      {{"node", "--help"}, {"node", "-h"}, {"help", "node"}, {"node", "help"}, {"node"}},
      {{"node", "start", "--help"}, {"help", "node", "start"}, {"node", "help", "start"}},
      {{"wallet", "info", "-h"}, {"help", "wallet", "info"}, {"wallet", "help", "info"}},
      {{"help", "--help"}, {"help", "-h"}, {"help", "help"}},
      {{"node", "help", "--help"}, {"node", "help", "-h"}, {"node", "help", "help"}, {"help", "node", "help"}},
  };
  for (const auto& group : groups) {
    std::string first = text_of(group.front());
    for (const auto& words : group) EXPECT_EQ(text_of(words), first) << joined(words);
  }
}

// A refusal's text is the error line (plus detail lines for missing arguments or subcommands), a
// blank line, the usage line of the command reached so far, a blank line and the --help hint.
TEST(CommandLineTest, RefusalsEndWithUsageAndTheHelpHint) {
  EXPECT_EQ(text_of({"node", "start", "--port", "x"}),
            "error: invalid value 'x' for '--port <PORT>': invalid digit found in string\n"
            "\n"
            "Usage: olvek node start [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(text_of({"send"}),
            "error: the following required arguments were not provided:\n"
            "  <DEST>\n"
            "  <AMOUNT>\n"
            "\n"
            "Usage: olvek send [OPTIONS] <DEST> <AMOUNT>\n"
            "\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(text_of({"wallet", "--testnet"}),
            "error: 'olvek wallet' requires a subcommand but one was not provided\n"
            "  [subcommands: generate, info, help]\n"
            "\n"
            "Usage: olvek wallet [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(text_of({"bogus"}),
            "error: unrecognized subcommand 'bogus'\n"
            "\n"
            "Usage: olvek [OPTIONS] [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");
}

// The argc/argv overload drops argv[0]; with argc 3 only "status" and "--testnet" are parsed, and
// --testnet after the subcommand still sets the root flag.
TEST(CommandLineTest, ProcessArgumentsSkipTheProgramPath) {
  char program[] = "/usr/bin/olvek", command[] = "status", flag[] = "--testnet";
  char* argv[] = {program, command, flag, nullptr};
  ParseResult result = Cli::parse(3, argv);
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  EXPECT_EQ(std::get<Cli>(result), (Cli{true, Commands{Commands::Status{}}}));
}

}  // namespace
}  // namespace olvek::cli

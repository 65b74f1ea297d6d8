// The olvek command line: the typed record that parsing produces, and the
// parser. One table in command_line.cc defines every command, option, value
// type, default and help text; parsing, help output and refusals all read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace olvek::cli {

struct NodeAction {
  // `node start`. Every field holds its default when its option is absent.
  struct Start {
    uint16_t port = 0;              // --port, -p
    std::vector<std::string> seed;  // --seed, -s, in the order given
    bool no_discovery = false;      // --no-discovery
    bool mine = false;              // --mine
    uint32_t threads = 0;           // --threads
    std::optional<uint16_t> rpc_port;
    std::optional<std::string> pool;
    std::optional<std::string> address;
    std::optional<std::string> pubkey;
    std::string worker;
    bool operator==(const Start&) const = default;
  };
  std::variant<Start> value;
  bool operator==(const NodeAction&) const = default;
};

struct WalletAction {
  struct Generate {
    bool operator==(const Generate&) const = default;
  };
  struct Info {
    std::optional<std::filesystem::path> key;  // --key, -k: the bytes as given
    bool operator==(const Info&) const = default;
  };
  std::variant<Generate, Info> value;
  bool operator==(const WalletAction&) const = default;
};

struct Commands {
  struct Node {
    NodeAction action;
    bool operator==(const Node&) const = default;
  };
  struct Wallet {
    WalletAction action;
    bool operator==(const Wallet&) const = default;
  };
  struct Send {
    std::string dest;
    std::string amount;  // OVK as typed, a number by the parser's test (cli/amount.h reads it)
    bool operator==(const Send&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Bench {
    uint32_t count = 0;
    bool save = false;
    bool operator==(const Bench&) const = default;
  };
  std::variant<Node, Wallet, Send, Status, Bench> value;
  bool operator==(const Commands&) const = default;
};

// What the parser answers instead of a record: help, the version, or a
// refusal, to be written to one stream before the process ends with `status`.
struct ParseOutcome {
  enum class Stream { Stdout, Stderr };
  Stream stream = Stream::Stdout;
  int status = 0;
  std::string text;
  bool operator==(const ParseOutcome&) const = default;
};

struct Cli;
using ParseResult = std::variant<Cli, ParseOutcome>;

struct Cli {
  bool testnet = false;             // --testnet anywhere on the line
  std::optional<Commands> command;  // absent without a subcommand

  // Parses the words that follow the program's own path.
  static ParseResult parse(std::span<const std::string> words);
  // Parses the process arguments, skipping argv[0].
  static ParseResult parse(int argc, char** argv);

  bool operator==(const Cli&) const = default;
};

}  // namespace olvek::cli

/*
 * Parses the olvek command line against one command tree, built once, which also produces usage,
 * help and refusal texts. A Parser reads the words left to right and keeps the path of selected
 * commands, an option waiting for its value, counters for the current command, and the values
 * matched so far under each argument's name. Help, version or any refusal ends the parse at once
 * as a ParseOutcome. Otherwise finish checks for missing subcommands, values and positionals,
 * fills in defaults, and build_record turns the matches into the typed Cli record.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cli/amount.h"
#include "core/utf8.h"
#include "core/version.h"

namespace olvek::cli {

using core::is_utf8;
using core::lossy_utf8;

namespace {

// Chooses the conversion in convert: U16 and U32 become range-checked integers held as uint64_t,
// Decimal stays as typed once it passes the number test, and Path is the one type store does not
// check for UTF-8.
enum class ValueType { None, Text, Path, U16, U32, Decimal };

// What an occurrence does: set a flag, set or append a value, or answer
// with help or the version.
enum class Action { SetTrue, Set, Append, Help, Version };

// Matched values are stored under `name`, so a positional is read back by its id, such as "DEST",
// and an option by its long name.
struct ArgDef {
  std::string_view name = {};  // long name of an option, id of a positional
  char short_name = 0;
  std::string_view value_name = {};  // empty for flags
  ValueType type = ValueType::None;
  Action action = Action::SetTrue;
  std::string_view help = {};
  std::optional<std::string_view> default_value = {};
  bool positional = false;
  bool required = false;
  bool global = false;  // accepted by every command below the root too
};

struct CommandDef {
  std::string_view name = {};
  std::string_view about = {};
  std::vector<ArgDef> args = {};
  std::vector<CommandDef> subcommands = {};  // the generated help subcommand last
  bool subcommand_required = false;
  bool has_version = false;
  bool generated_help = false;  // the `help` subcommand, which prints the help of the commands it names
};

// args_of appends the help flag to every command, and the version flag only to commands with
// has_version, which here is only the root.
const ArgDef kHelpFlag{.name = "help", .short_name = 'h', .action = Action::Help, .help = "Print help"};
const ArgDef kVersionFlag{.name = "version", .short_name = 'V', .action = Action::Version, .help = "Print version"};

CommandDef help_subcommand() {
  return {.name = "help",
          .about = "Print this message or the help of the given subcommand(s)",
          .args = {{.name = "COMMAND",
                    .value_name = "COMMAND",
                    .type = ValueType::Text,
                    .action = Action::Append,
                    .help = "Print help for the subcommand(s)",
                    .positional = true}},
          .generated_help = true};
}

// The recursion runs before the push, so the new help subcommand is never given one of its own,
// and commands without subcommands never get a help subcommand.
void add_help_subcommands(CommandDef& command) {
  if (command.subcommands.empty()) return;
  for (CommandDef& sub : command.subcommands) add_help_subcommands(sub);
  command.subcommands.push_back(help_subcommand());
}

// Every value option is a Set, so a second occurrence is refused; its default is converted by
// apply_defaults only when the option is absent.
ArgDef value_option(char short_name, std::string_view name, std::string_view value_name, ValueType type,
                    std::string_view help, std::optional<std::string_view> default_value = {}) {
  return {.name = name,
          .short_name = short_name,
          .value_name = value_name,
          .type = type,
          .action = Action::Set,
          .help = help,
          .default_value = default_value};
}

ArgDef flag(std::string_view name, std::string_view help) { return {.name = name, .help = help}; }

// Required Set positionals are filled one word each, in declaration order.
ArgDef positional(std::string_view name, ValueType type, std::string_view help) {
  return {.name = name,
          .value_name = name,
          .type = type,
          .action = Action::Set,
          .help = help,
          .positional = true,
          .required = true};
}

CommandDef build_definition() {
  using V = ValueType;
  ArgDef seed = value_option('s', "seed", "SEED", V::Text, "Seed node addresses (host:port)");
  // Append lets --seed be repeated; each value is kept in the order given.
  seed.action = Action::Append;
  ArgDef testnet = flag("testnet", "Use testnet configuration");
  // A global option is offered by args_of at every level below the root, and its value lands in
  // the same matches, so "node start --testnet" sets cli.testnet.
  testnet.global = true;

  CommandDef start{
      .name = "start",
      .about = "Start the P2P node",
      .args = {
          value_option('p', "port", "PORT", V::U16, "TCP listen port (default: 8333)", "8333"),
          seed,
          flag("no-discovery", "Disable UDP local peer discovery"),
          flag("mine", "Enable mining while running the node"),
          value_option(0, "threads", "THREADS", V::U32, "Number of mining threads (requires --mine)", "1"),
          value_option(0, "rpc-port", "RPC_PORT", V::U16, "Enable HTTP REST API on this port (default: disabled)"),
          value_option(0, "pool", "POOL", V::Text,
                       "Mine in pool mode \u2014 submit shares to this pool URL (e.g. https://pool.example)"),
          value_option(0, "address", "ADDRESS", V::Text,
                       "Payout address for pool mining (ovk1...) \u2014 overrides local wallet"),
          value_option(0, "pubkey", "PUBKEY", V::Text,
                       "Public key hex for pool mining \u2014 use with web wallet pubkey (32 bytes hex)"),
          value_option(0, "worker", "WORKER", V::Text,
                       "Worker name shown in pool dashboard (e.g. \"rig1\", \"laptop\")", "default"),
      }};
  // Without a chosen subcommand, finish prints help or refuses, with status 2.
  CommandDef node{
      .name = "node", .about = "Start a OLVEK P2P node", .subcommands = {start}, .subcommand_required = true};
  CommandDef wallet{.name = "wallet",
                    .about = "Wallet management",
                    .subcommands = {{.name = "generate", .about = "Generate a new wallet"},
                                    {.name = "info",
                                     .about = "Show wallet info",
                                     .args = {value_option('k', "key", "KEY", V::Path, "Path to wallet key file")}}},
                    .subcommand_required = true};
  CommandDef send{.name = "send",
                  .about = "Send OVK to a recipient",
                  .args = {positional("DEST", V::Text, "Recipient address (ovk1...)"),
                           positional("AMOUNT", V::Decimal, "Amount in OVK (e.g. 10.5)")}};
  CommandDef status{.name = "status", .about = "Show node status (peers, mempool, etc.)"};
  CommandDef bench{.name = "bench",
                   .about = "Run performance benchmarks",
                   .args = {value_option(0, "count", "COUNT", V::U32, "Number of iterations per benchmark", "100"),
                            flag("save", "Save results to benchmarks/ directory")}};
  CommandDef root{.name = "olvek",
                  .about = "OLVEK \u2014 instant CPU-only cryptocurrency",
                  .args = {testnet},
                  .subcommands = {node, wallet, send, status, bench},
                  .has_version = true};
  // Added after the tree is complete, so every level that has subcommands gets its help subcommand
  // last.
  add_help_subcommands(root);
  return root;
}

const CommandDef& definition() {
  // Built on first use and kept for the whole run; the parser's path, pending option and help
  // texts all hold pointers into this tree.
  static const CommandDef root = build_definition();
  return root;
}

// The commands from the root down to the one concerned.
using Path = std::vector<const CommandDef*>;

// Every argument the command at the end of `path` accepts, in help order:
// its own, the root's global ones, then help and version.
std::vector<const ArgDef*> args_of(const Path& path) {
  const CommandDef& command = *path.back();
  std::vector<const ArgDef*> args;
  for (const ArgDef& arg : command.args) args.push_back(&arg);
  // At the root itself the global options are already among its own args, so they are added only
  // below it to avoid listing them twice.
  if (path.size() > 1) {
    for (const ArgDef& arg : path.front()->args) {
      if (arg.global) args.push_back(&arg);
    }
  }
  args.push_back(&kHelpFlag);
  if (command.has_version) args.push_back(&kVersionFlag);
  return args;
}

std::vector<const ArgDef*> positionals_of(const CommandDef& command) {
  std::vector<const ArgDef*> out;
  for (const ArgDef& arg : command.args) {
    if (arg.positional) out.push_back(&arg);
  }
  return out;
}

const CommandDef* find_subcommand(const CommandDef& command, std::string_view name) {
  for (const CommandDef& sub : command.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// ---- texts -----------------------------------------------------------------

std::string command_name(const Path& path) {
  std::string name;
  for (const CommandDef* command : path) {
    if (!name.empty()) name += ' ';
    name += command->name;
  }
  return name;
}

// An argument as refusals name it: "--port <PORT>", "--mine", "<DEST>".
std::string arg_display(const ArgDef& arg) {
  if (arg.positional) {
    // Optional repeated positionals show as "[COMMAND]..." and required ones as "<DEST>".
    std::string text = arg.required ? "<" + std::string(arg.value_name) + ">" : "[" + std::string(arg.value_name) + "]";
    return arg.action == Action::Append ? text + "..." : text;
  }
  std::string text = "--" + std::string(arg.name);
  if (!arg.value_name.empty()) text += " <" + std::string(arg.value_name) + ">";
  return text;
}

std::string usage(const Path& path) {
  const CommandDef& command = *path.back();
  std::string text = command_name(path);
  std::vector<const ArgDef*> args = args_of(path);
  // args_of always includes the help flag, so in practice every usage line carries "[OPTIONS]".
  if (std::any_of(args.begin(), args.end(), [](const ArgDef* a) { return !a->positional; })) {
    text += " [OPTIONS]";
  }
  for (const ArgDef* arg : positionals_of(command)) text += " " + arg_display(*arg);
  if (!command.subcommands.empty()) text += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return text;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string section(std::string_view heading, const Rows& rows) {
  if (rows.empty()) return {};
  size_t width = 0;
  // The left column is padded to the widest entry plus two blanks: with "start" and "help", "help"
  // is followed by three blanks. An empty section returns nothing, so its heading is left out.
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text = "\n" + std::string(heading) + ":\n";
  for (const auto& [left, right] : rows) {
    text += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
  return text;
}

// Where an option stands in help: its place among the options of the command
// that declares it (so the root's global switch, first there, shares the first
// place of every subcommand), help and version after all; a tie goes to the
// short letter, else the long name, in character order.
std::pair<size_t, std::string> option_order(const Path& path, const ArgDef& arg) {
  std::string key(arg.name);
  if (arg.short_name) {
    bool lower = arg.short_name >= 'a' && arg.short_name <= 'z';
    // Lowercase letters key as letter then '0'; uppercase ones are folded to lowercase with '1',
    // so 'V' keys as "v1" and sorts after "h0".
    key = {lower ? arg.short_name : static_cast<char>(arg.short_name + 32), lower ? '0' : '1'};
  }
  // The command's own declarations are searched first, then the root's for globals. Only options
  // count toward the place, and help and version, declared in neither, fall to 999. For "node
  // start", --port and --testnet both have place 0, and "p0" < "testnet" puts --port first.
  for (const CommandDef* owner : {path.back(), path.front()}) {
    size_t place = 0;
    for (const ArgDef& declared : owner->args) {
      if (&declared == &arg) return {place, key};
      if (!declared.positional) ++place;
    }
  }
  return {999, key};
}

std::string help_text(const Path& path) {
  const CommandDef& command = *path.back();
  Rows commands, arguments, options;
  for (const CommandDef& sub : command.subcommands) commands.emplace_back(sub.name, sub.about);
  std::vector<const ArgDef*> args = args_of(path);
  // Positionals have their own section and keep their order.
  auto order = [&](const ArgDef* arg) {
    // Positionals all sort equal, ahead of every option, and stable_sort keeps their declared
    // order.
    return arg->positional ? std::pair<size_t, std::string>{} : option_order(path, *arg);
  };
  std::stable_sort(args.begin(), args.end(), [&](const ArgDef* a, const ArgDef* b) { return order(a) < order(b); });
  for (const ArgDef* arg : args) {
    std::string help(arg->help);
    if (arg->default_value) help += " [default: " + std::string(*arg->default_value) + "]";
    if (arg->positional) {
      arguments.emplace_back(arg_display(*arg), help);
      continue;
    }
    // Options without a short letter get four blanks, so their "--" lines up with the one after
    // "-p, ".
    std::string left = arg->short_name ? std::string("-") + arg->short_name + ", " : "    ";
    left += "--" + std::string(arg->name);
    if (!arg->value_name.empty()) left += " <" + std::string(arg->value_name) + ">";
    options.emplace_back(left, help);
  }
  return std::string(command.about) + "\n\nUsage: " + usage(path) + "\n" + section("Commands", commands) +
         section("Arguments", arguments) + section("Options", options);
}

ParseOutcome refusal(const Path& path, const std::string& message) {
  // Every refusal goes to stderr with status 2, followed by the concerned command's usage.
  return {ParseOutcome::Stream::Stderr, 2,
          "error: " + message + "\n\nUsage: " + usage(path) + "\n\nFor more information, try '--help'.\n"};
}

// ---- value conversion --------------------------------------------------------

using Value = std::variant<std::string, uint64_t>;

// A converted value, or the reason it does not convert.
using Conversion = std::variant<Value, std::string>;

// A decimal integer with an optional sign within 0..=max; the reasons are
// those of a signed 64-bit integer parse, then the range.
Conversion to_unsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  bool negative = text[0] == '-';
  // A lone "+" or "-" leaves no digits and is refused as an invalid digit.
  std::string_view digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
  if (digits.empty()) return std::string("invalid digit found in string");
  // Accumulate the magnitude; the limit of a signed 64-bit value decides overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // The first fault met from the left decides: a digit past the limit ends
  // the parse before a later non-digit is seen.
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // This test is magnitude * 10 + digit > limit without overflowing. For a positive value with
    // magnitude 922337203685477580, digit 7 gives (limit - 7) / 10 = 922337203685477580, which is
    // allowed; digit 8 gives 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) {
      return std::string(negative ? "number too small to fit in target type"
                                  : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + digit;
  }
  // "-0" passes as 0. Any other negative value, or one above max, is reported with its range:
  // "70000" for a U16 gives "70000 is not in 0..=65535".
  if ((negative && magnitude != 0) || magnitude > max) {
    std::string shown = negative ? "-" + std::to_string(magnitude) : std::to_string(magnitude);
    return shown + " is not in 0..=" + std::to_string(max);
  }
  return Value{magnitude};
}

// A number's text as typed, once it is one; the command reads its value.
Conversion to_decimal(std::string_view text) {
  if (text.empty()) return std::string("cannot parse float from empty string");
  // The text itself is kept, not a parsed number, so the command reads the amount from exactly
  // what was typed.
  if (!is_number_text(text)) return std::string("invalid float literal");
  return Value{std::string(text)};
}

// ---- parsing -------------------------------------------------------------------

struct Matches {
  // Keys are views of the argument names in the static definition. A flag's presence is recorded
  // as one empty string.
  std::map<std::string_view, std::vector<Value>> values;

  bool has(std::string_view name) const { return values.count(name) != 0; }
  const Value& one(std::string_view name) const {
    auto found = values.find(name);
    // build_record asks only for arguments that are required or have defaults, so this throw means
    // the table and the record disagree.
    if (found == values.end() || found->second.empty()) {
      throw std::logic_error("command line: no value for " + std::string(name));
    }
    return found->second.front();
  }
  uint64_t integer(std::string_view name) const { return std::get<uint64_t>(one(name)); }
  std::string text(std::string_view name) const { return std::get<std::string>(one(name)); }
  std::optional<std::string> optional_text(std::string_view name) const {
    return has(name) ? std::optional(text(name)) : std::nullopt;
  }
  std::optional<uint16_t> optional_u16(std::string_view name) const {
    // The value passed the U16 range check in store, so the cast keeps it whole.
    return has(name) ? std::optional(static_cast<uint16_t>(integer(name))) : std::nullopt;
  }
  std::vector<std::string> texts(std::string_view name) const {
    std::vector<std::string> out;
    if (auto found = values.find(name); found != values.end()) {
      for (const Value& v : found->second) out.push_back(std::get<std::string>(v));
    }
    return out;
  }
};

Cli build_record(const Path& path, const Matches& m) {
  Cli cli;
  cli.testnet = m.has("testnet");
  // No subcommand was named, as in "olvek --testnet", so the record holds only the testnet switch.
  if (path.size() == 1) return cli;
  std::string_view top = path[1]->name;
  std::string_view leaf = path.back()->name;
  if (top == "node") {
    NodeAction::Start start;
    start.port = static_cast<uint16_t>(m.integer("port"));
    start.seed = m.texts("seed");
    start.no_discovery = m.has("no-discovery");
    start.mine = m.has("mine");
    start.threads = static_cast<uint32_t>(m.integer("threads"));
    start.rpc_port = m.optional_u16("rpc-port");
    start.pool = m.optional_text("pool");
    start.address = m.optional_text("address");
    start.pubkey = m.optional_text("pubkey");
    start.worker = m.text("worker");
    cli.command = Commands{Commands::Node{NodeAction{start}}};
  } else if (top == "wallet" && leaf == "generate") {
    cli.command = Commands{Commands::Wallet{WalletAction{WalletAction::Generate{}}}};
  } else if (top == "wallet") {
    WalletAction::Info info;
    if (m.has("key")) info.key = std::filesystem::path(m.text("key"));
    cli.command = Commands{Commands::Wallet{WalletAction{info}}};
  } else if (top == "send") {
    cli.command = Commands{Commands::Send{m.text("DEST"), m.text("AMOUNT")}};
  } else if (top == "status") {
    cli.command = Commands{Commands::Status{}};
  } else {
    // Generated help subcommands are answered in finish, so the only top-level command left here
    // is bench.
    cli.command = Commands{Commands::Bench{static_cast<uint32_t>(m.integer("count")), m.has("save")}};
  }
  return cli;
}

// Converts one value by its argument's type.
Conversion convert(const ArgDef& arg, std::string_view text) {
  switch (arg.type) {
    case ValueType::Path:
      // A path keeps its bytes as given; store skips the UTF-8 check for this type.
      return Value{std::string(text)};
    case ValueType::U16:
      return to_unsigned(text, 65535);
    case ValueType::U32:
      return to_unsigned(text, 4294967295u);
    case ValueType::Decimal:
      return to_decimal(text);
    case ValueType::Text:
    case ValueType::None:
      break;
  }
  return Value{std::string(text)};
}

class Parser {
 public:
  // Parsing starts at the root command.
  explicit Parser(std::span<const std::string> words) : words_(words), path_{&definition()} {}

  ParseResult run() {
    while (next_ < words_.size()) {
      std::string_view word = words_[next_++];
      // Option words count too, so finish can tell a bare "olvek node" (help) from "olvek node
      // --testnet" (refusal).
      ++words_at_level_;
      std::optional<ParseOutcome> outcome;
      // A waiting option takes the next word as its value only if it does not start with "-" and
      // does not come after "--".
      if (pending_ && !only_positionals_ && !word.starts_with("-")) {
        outcome = store(*std::exchange(pending_, nullptr), word);
      } else if (!only_positionals_ && word == "--") {
        // After "--", every word is a positional: options and subcommand names are no longer
        // matched.
        only_positionals_ = true;
      } else if (!only_positionals_ && word.starts_with("--")) {
        outcome = take_long(word);
      } else if (!only_positionals_ && word.starts_with("-")) {
        outcome = take_short(word);
      } else {
        outcome = take_word(word);
      }
      // The first outcome ends the parse, so "olvek -h --bogus" prints help without looking at
      // "--bogus".
      if (outcome) return *outcome;
    }
    return finish();
  }

 private:
  const CommandDef& current() const { return *path_.back(); }

  // Refusals inside the generated help subcommand concern the command whose help was asked for.
  ParseOutcome refuse(const std::string& message) const {
    Path concerned = path_;
    // In "olvek help ...", the refusal's usage is that of the parent command, not of help.
    if (current().generated_help) concerned.pop_back();
    return refusal(concerned, message);
  }

  const ArgDef* find_arg(auto matches) const {
    for (const ArgDef* arg : args_of(path_)) {
      // Positionals are skipped, so "--DEST" is refused rather than matched by their ids.
      if (!arg->positional && matches(*arg)) return arg;
    }
    return nullptr;
  }

  std::optional<ParseOutcome> take_long(std::string_view word) {
    std::string_view body = word.substr(2);
    // The name ends at the first '='. "--port=" attaches an empty value, which store then refuses
    // as an empty integer.
    size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    const ArgDef* arg = find_arg([&](const ArgDef& a) { return a.name == name; });
    if (!arg) return refuse("unexpected argument '--" + lossy_utf8(name) + "' found");
    if (equals == std::string_view::npos) return take_option(*arg, std::nullopt);
    return take_option(*arg, body.substr(equals + 1));
  }

  // "-p8333", "-p 8333", or a cluster of short flags such as "-hV".
  std::optional<ParseOutcome> take_short(std::string_view word) {
    // Short letters are read one by one. A flag is taken and the scan moves on; a value option
    // takes the rest of the word, so later letters are never read as flags.
    for (size_t at = 1; at < word.size(); ++at) {
      char letter = word[at];
      const ArgDef* arg = find_arg([&](const ArgDef& a) { return a.short_name != 0 && a.short_name == letter; });
      if (!arg) {
        // A non-ASCII byte is not shown alone, since it could split a character; the whole word is
        // shown instead.
        std::string shown = static_cast<unsigned char>(letter) < 0x80 ? std::string("-") + letter : lossy_utf8(word);
        return refuse("unexpected argument '" + shown + "' found");
      }
      if (!arg->value_name.empty()) {
        // "-p8333" and "-p=8333" alike; "-p" alone takes the next word.
        std::string_view rest = word.substr(at + 1);
        if (rest.starts_with('=')) return take_option(*arg, rest.substr(1));
        // "-p" with nothing after it leaves the option waiting for the next word.
        return take_option(*arg, rest.empty() ? std::nullopt : std::optional(rest));
      }
      // Help, version or a refusal from one letter stops the cluster, so "-hV" prints only help.
      if (auto outcome = take_option(*arg, std::nullopt)) return outcome;
    }
    // A lone "-" skips the loop and is refused here.
    if (word.size() == 1) return refuse("unexpected argument '-' found");
    return std::nullopt;
  }

  ParseOutcome value_required(const ArgDef& arg) const {
    return refuse("a value is required for '" + arg_display(arg) + "' but none was supplied");
  }

  ParseOutcome used_twice(const ArgDef& arg) const {
    return refuse("the argument '" + arg_display(arg) + "' cannot be used multiple times");
  }

  // A known option. An option still waiting for its value is refused first:
  // a word that names an option is never taken for a value.
  std::optional<ParseOutcome> take_option(const ArgDef& arg, std::optional<std::string_view> attached) {
    // For example, in "--port --mine" the --port still waiting is refused before --mine is looked
    // at.
    if (pending_) return value_required(*pending_);
    std::string shown = arg_display(arg);
    // A flag with an attached value, such as "--mine=yes", is refused.
    if (arg.value_name.empty() && attached) {
      return refuse("unexpected value '" + lossy_utf8(*attached) + "' for '" + shown +
                    "' found; no more were expected");
    }
    switch (arg.action) {
      case Action::Help:
        return ParseOutcome{ParseOutcome::Stream::Stdout, 0, help_text(path_)};
      case Action::Version:
        return ParseOutcome{ParseOutcome::Stream::Stdout, 0, "olvek " + std::string(core::VERSION) + "\n"};
      case Action::SetTrue:
      case Action::Set:
      case Action::Append:
        break;
    }
    if (arg.action == Action::SetTrue) {
      // Flags may not repeat; the empty string marks presence for has().
      if (matches_.has(arg.name)) return used_twice(arg);
      matches_.values[arg.name].emplace_back(std::string());
      return std::nullopt;
    }
    // With no attached value, the option waits; run() feeds it the next word or finish reports it
    // missing.
    if (!attached) {
      // The value is the next word unless that word begins with "-".
      pending_ = &arg;
      return std::nullopt;
    }
    return store(arg, *attached);
  }

  std::optional<ParseOutcome> take_word(std::string_view word) {
    // Subcommand names are matched only before "--" and only where the command has subcommands. An
    // unknown word there is refused unless the command also takes positionals.
    if (!only_positionals_ && !current().subcommands.empty()) {
      if (const CommandDef* sub = find_subcommand(current(), word)) {
        path_.push_back(sub);
        // Per-command counters restart, but matches are kept, so options given above, such as
        // --testnet, still apply.
        words_at_level_ = 0;
        positionals_taken_ = 0;
        return std::nullopt;
      }
      if (positionals_of(current()).empty()) {
        return refuse("unrecognized subcommand '" + lossy_utf8(word) + "'");
      }
    }
    std::vector<const ArgDef*> positionals = positionals_of(current());
    if (positionals_taken_ >= positionals.size()) {
      return refuse("unexpected argument '" + lossy_utf8(word) + "' found");
    }
    const ArgDef& arg = *positionals[positionals_taken_];
    // An Append positional keeps the index, so it takes every remaining word, as help's COMMAND
    // list does.
    if (arg.action != Action::Append) ++positionals_taken_;
    return store(arg, word);
  }

  std::optional<ParseOutcome> store(const ArgDef& arg, std::string_view text) {
    // Set arguments accept one value; Append ones, such as --seed, collect each.
    if (arg.action == Action::Set && matches_.has(arg.name)) return used_twice(arg);
    if (arg.type != ValueType::Path && !is_utf8(text)) {
      return refuse("invalid UTF-8 was detected in one or more arguments");
    }
    Conversion converted = convert(arg, text);
    if (auto* reason = std::get_if<std::string>(&converted)) {
      return refuse("invalid value '" + std::string(text) + "' for '" + arg_display(arg) + "': " + *reason);
    }
    matches_.values[arg.name].push_back(std::get<Value>(std::move(converted)));
    return std::nullopt;
  }

  ParseResult finish() {
    // A trailing option with no value, such as "node start --port", is refused.
    if (pending_) return value_required(*pending_);
    if (current().generated_help) return help_of_named_command();
    if (current().subcommand_required) {
      // A bare command that needs a subcommand answers with its help, but on stderr with status 2.
      if (words_at_level_ == 0) return ParseOutcome{ParseOutcome::Stream::Stderr, 2, help_text(path_)};
      std::string names;
      for (const CommandDef& sub : current().subcommands) names += (names.empty() ? "" : ", ") + std::string(sub.name);
      return refuse("'" + command_name(path_) +
                    "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    std::vector<const ArgDef*> positionals = positionals_of(current());
    std::string missing;
    // Each required positional not reached is listed on its own line: "olvek send ovk1x" lists
    // "<AMOUNT>".
    for (size_t i = positionals_taken_; i < positionals.size(); ++i) {
      if (positionals[i]->required) missing += "\n  " + arg_display(*positionals[i]);
    }
    if (!missing.empty()) return refuse("the following required arguments were not provided:" + missing);
    // Defaults are added only once every check has passed, and only for absent arguments.
    apply_defaults();
    return build_record(path_, matches_);
  }

  // `help NAME...`: the help of the command the names lead to.
  ParseResult help_of_named_command() {
    // The path without its help entry; each name then descends one level, and "help wallet info"
    // reaches wallet's info.
    Path target(path_.begin(), path_.end() - 1);
    for (const std::string& name : matches_.texts("COMMAND")) {
      const CommandDef* sub = find_subcommand(*target.back(), name);
      // A refusal here names the command reached so far, with that command's usage.
      if (!sub) return refusal(target, "unrecognized subcommand '" + name + "'");
      target.push_back(sub);
    }
    return ParseOutcome{ParseOutcome::Stream::Stdout, 0, help_text(target)};
  }

  void apply_defaults() {
    for (const ArgDef* arg : args_of(path_)) {
      if (!arg->default_value || matches_.has(arg->name)) continue;
      Conversion converted = convert(*arg, *arg->default_value);
      // A default in the table that does not convert is a definition error, not user input, so it
      // throws.
      if (!std::holds_alternative<Value>(converted)) {
        throw std::logic_error("command line: bad default for " + std::string(arg->name));
      }
      matches_.values[arg->name].push_back(std::get<Value>(converted));
    }
  }

  std::span<const std::string> words_;
  size_t next_ = 0;
  Path path_;
  Matches matches_;
  const ArgDef* pending_ = nullptr;  // an option whose value is the next word
  bool only_positionals_ = false;    // after "--"
  size_t words_at_level_ = 0;        // words read since the current command was selected
  size_t positionals_taken_ = 0;     // of the current command
};

}  // namespace

ParseResult Cli::parse(std::span<const std::string> words) { return Parser(words).run(); }

ParseResult Cli::parse(int argc, char** argv) {
  std::vector<std::string> words;
  // argv[0], the program's path, is skipped.
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return parse(words);
}

}  // namespace olvek::cli

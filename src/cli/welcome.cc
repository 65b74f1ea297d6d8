#include "cli/welcome.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "cli/banner.h"
#include "cli/data_dir.h"
#include "cli/formatted.h"
#include "cli/seed_text.h"
#include "cli/send_command.h"
#include "core/console.h"
#include "core/file.h"
#include "core/version.h"
#include "core/wallet.h"

namespace olvek::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBoxLabelWidth = 7;
constexpr size_t kBoxValueWidth = 26;   // puts the closing bar under the frame's corner
constexpr char kEndOfTransmission = 4;  // Ctrl-D, read as a key when the terminal is raw

void put(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Writes to `err` right away, after what `out` holds.
void ask(Console& console, std::string_view text) { core::write_stderr(text, console.err, console.out); }

// A question that could not be answered.
CommandError prompt_error(const std::string& cause) { return {"IO error: " + cause, {cause}}; }

// Signals that end the process by default and that reach it while it waits
// at a prompt: Ctrl-C, the quit key, a closed terminal, kill.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// The terminal modes to put back if a signal ends the process while a prompt
// has changed them. Set before the handlers are installed, read only by them.
int saved_terminal_fd = -1;
termios saved_terminal_modes{};

// Puts the terminal back, then lets the signal end the process as it would
// have: the default action, re-raised (it arrives once this handler returns).
extern "C" void restore_terminal_and_reraise(int signal) {
  ::tcsetattr(saved_terminal_fd, TCSANOW, &saved_terminal_modes);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Turns local terminal modes off (echo, line editing) until it leaves scope;
// a signal that ends the process meanwhile restores them first.
struct TerminalMode {
  int fd;
  termios saved{};
  bool changed = false;
  struct sigaction previous[std::size(kEndingSignals)]{};
  bool handled[std::size(kEndingSignals)]{};

  TerminalMode(std::FILE* in, tcflag_t cleared) : fd(::fileno(in)) {
    if (::tcgetattr(fd, &saved) != 0) return;
    saved_terminal_fd = fd;
    saved_terminal_modes = saved;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) handled[i] = take_signal(i);
    termios mode = saved;
    mode.c_lflag &= ~cleared;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    changed = ::tcsetattr(fd, TCSANOW, &mode) == 0;
  }
  ~TerminalMode() {
    if (changed) ::tcsetattr(fd, TCSANOW, &saved);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (handled[i]) ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
  }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Handles the i-th ending signal while it has its default action; one the
  // process was started to ignore stays ignored.
  bool take_signal(size_t i) {
    if (::sigaction(kEndingSignals[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler != SIG_DFL) return false;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kEndingSignals) ::sigaddset(&action.sa_mask, signal);
    return ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
};

// One line of `in` without its line end. The end of input before any
// character, or a read error, is the question's failure.
CommandResult read_line(std::FILE* in, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF && std::ferror(in)) return prompt_error(CommandError::os(errno).message);
  if (c == EOF && line.empty()) return prompt_error("unexpected end of file");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {};
}

// The choice a reply names: empty takes the default; y/yes or n/no in any case.
std::optional<bool> yes_or_no(std::string_view reply, bool default_yes) {
  while (!reply.empty() && (reply.front() == ' ' || reply.front() == '\t')) reply.remove_prefix(1);
  while (!reply.empty() && (reply.back() == ' ' || reply.back() == '\t')) reply.remove_suffix(1);
  std::string lower(reply);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty()) return default_yes;
  if (lower == "y" || lower == "yes") return true;
  if (lower == "n" || lower == "no") return false;
  return std::nullopt;
}

// On a raw terminal: one key, y or n, Enter for the default; other keys are ignored.
CommandResult read_key_choice(Console& console, bool default_yes, bool& answer) {
  for (;;) {
    int key = std::fgetc(console.in);
    if (key == EOF && std::ferror(console.in)) return prompt_error(CommandError::os(errno).message);
    if (key == EOF || key == kEndOfTransmission) return prompt_error("unexpected end of file");
    std::string reply = key == '\n' || key == '\r' ? "" : std::string(1, static_cast<char>(key));
    if (std::optional<bool> choice = yes_or_no(reply, default_yes)) {
      answer = *choice;
      return {};
    }
  }
}

// A yes/no question; the answer is shown after it as "yes" or "no". A
// terminal's modes change before the question shows, so no key typed in
// answer meets the old ones.
CommandResult confirm(Console& console, std::string_view question, bool default_yes, bool& answer) {
  std::string prompt = std::string(question) + (default_yes ? " [Y/n] " : " [y/N] ");
  std::optional<TerminalMode> raw;
  if (console.in_is_terminal) raw.emplace(console.in, ICANON | ECHO);
  for (;;) {
    ask(console, prompt);
    std::string reply;
    CommandResult read =
        console.in_is_terminal ? read_key_choice(console, default_yes, answer) : read_line(console.in, reply);
    if (!read) {
      ask(console, "\n");
      return read;
    }
    if (console.in_is_terminal) break;
    if (std::optional<bool> choice = yes_or_no(reply, default_yes)) {
      answer = *choice;
      break;
    }
    ask(console, "\n");
  }
  raw.reset();
  ask(console, answer ? "yes\n" : "no\n");
  return {};
}

// A one-line answer. A hidden one is read without echo on a terminal and is
// never written back.
CommandResult ask_text(Console& console, std::string_view question, bool hidden, std::string& answer) {
  std::optional<TerminalMode> quiet;
  if (hidden && console.in_is_terminal) quiet.emplace(console.in, ECHO);
  ask(console, std::string(question) + ": ");
  CommandResult read = read_line(console.in, answer);
  quiet.reset();
  // A terminal shows what was typed and its line end, unless echo was off.
  if (!read || (console.in_is_terminal && hidden)) {
    ask(console, "\n");
  } else if (!console.in_is_terminal) {
    ask(console, (hidden ? "" : answer) + "\n");
  }
  return read;
}

// The secret key, asked again until something is typed; the answer is wiped
// once the key pair is built from it.
CommandResult import_wallet(Console& console, core::Wallet& wallet) {
  std::string secret;
  do {
    if (CommandResult done = ask_text(console, " Enter your private key (hex)", true, secret); !done) return done;
  } while (secret.empty());
  auto restored = core::Wallet::from_hex(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!restored) return CommandError::core(restored.error());
  wallet = std::move(restored).value();
  return {};
}

// A framed box of "label : value" lines.
std::string box(const std::vector<std::pair<std::string_view, std::string>>& rows) {
  const std::string rule = repeated("─", 38);
  std::string text = " ┌" + rule + "┐\n";
  auto padded = [](std::string_view text, size_t width) {
    std::string field(text);
    if (field.size() < width) field.resize(width, ' ');
    return field;
  };
  for (const auto& [label, value] : rows) {
    text += " │  " + padded(label, kBoxLabelWidth) + " : " + padded(value, kBoxValueWidth) + "│\n";
  }
  return text + " └" + rule + "┘\n";
}

std::string short_address(const core::Wallet& wallet) { return wallet.address().substr(0, 20); }

// Writes "config.toml", replacing what is there.
CommandResult write_config(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  temporary += ".tmp";
  core::FileWriteResult written = core::replace_file(path, temporary, core::as_bytes(text));
  if (!written) return CommandError{written.error().error.text, {}};
  return {};
}

// `text` as a TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// `text` as one word of a shell command line: as it is when every character
// is one no shell treats specially, else between single quotes.
std::string shell_word(std::string_view text) {
  const auto plain = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The node start that the next steps suggest, after the command word: one
// that `send` can use (its REST API on the port send talks to) and that
// does what the answers asked for, mining and the peer.
std::string node_start_words(bool auto_mine, std::string_view peer) {
  std::string words = " node start --rpc-port " + std::string(LOCAL_RPC_PORT);
  if (auto_mine) words += " --mine";
  if (!peer.empty()) words += " --seed " + shell_word(peer);
  return words;
}

// Asks for a known peer until the answer is empty or a peer the node would
// dial; each other answer is refused with the reason.
CommandResult ask_peer(Console& console, std::string& peer) {
  for (;;) {
    if (CommandResult done = ask_text(console, " Add a known peer? (leave empty to scan local network)", false, peer);
        !done) {
      return done;
    }
    if (peer.empty()) return {};
    core::Expected<node::SocketAddr, std::string> addr = seed_address(peer);
    if (addr) return {};
    ask(console, " ✗ The node would not dial that: " + addr.error() + ". Type IP:PORT, or leave it empty.\n");
  }
}

}  // namespace

Console Console::standard() {
  Console console;
  console.in_is_terminal = ::isatty(STDIN_FILENO) == 1;
  return console;
}

std::string config_toml(bool auto_mine, std::string_view peer) {
  return std::string("# OLVEK node configuration\n") +
         "[node]\n"
         "network = \"testnet\"\n"
         "listen_port = 9333\n"
         "enable_discovery = true\n"
         "auto_mine = " +
         (auto_mine ? "true" : "false") +
         "\n"
         "\n"
         "[mining]\n"
         "threads = 1\n"
         "thermal_target = 55\n"
         "\n"
         "[peers]\n"
         "seeds = [" +
         (peer.empty() ? "" : toml_string(peer)) + "]\n";
}

CommandResult welcome_screen(bool testnet, Console& console) {
  put(console.out, banner(testnet));
  put(console.out, " v" + std::string(core::VERSION) + " · OVK · Instant Transactions · CPU Only\n\n");
  fs::path data_dir = get_data_dir(testnet);
  fs::path wallet_file = wallet_path(testnet);
  if (!path_exists(wallet_file)) return run_wizard(testnet, data_dir, wallet_file, console);

  auto loaded = read_wallet_file(wallet_file);
  if (auto* failure = std::get_if<WalletFileFailure>(&loaded)) return failure->error;
  const core::Wallet& wallet = std::get<core::Wallet>(loaded);
  std::string text = box({{"Address", short_address(wallet)}, {"Network", "testnet"}, {"Status", "ready"}});
  text +=
      "\n"
      " Commands:\n"
      "   olvek" +
      node_start_words(false, "") +
      "  — Start P2P node\n"
      "   olvek send <addr> <amount>\n"
      "   olvek status                      — Node info\n";
  if (testnet) text += "\n [TESTNET] Data: " + data_dir.string() + "\n";
  text += "\n olvek --help for all options\n";
  put(console.out, text);
  return {};
}

CommandResult run_wizard(bool testnet, const fs::path& data_dir, const fs::path& wallet_file, Console& console) {
  put(console.out, " First time? Let's set up your node.\n\n");

  bool generate = true;
  if (CommandResult done = confirm(console, " Generate a new wallet?", true, generate); !done) return done;
  core::Wallet wallet;
  if (generate) {
    wallet = core::Wallet::generate();
  } else if (CommandResult done = import_wallet(console, wallet); !done) {
    return done;
  }
  if (CommandResult done = create_private_directories(data_dir); !done) return done;
  if (CommandResult done = create_wallet_file(wallet_file, wallet); !done) return done;
  if (generate) {
    put(console.out, " ✓ Wallet created\n   Address : " + wallet.address() + "\n   Saved to: " + wallet_file.string() +
                         "  [chmod 600]\n\n");
  } else {
    put(console.out, " ✓ Wallet imported\n   Address : " + wallet.address() + "\n\n");
  }

  bool auto_mine = false;
  if (CommandResult done = confirm(console, " Start mining automatically?", false, auto_mine); !done) return done;
  std::string peer;
  if (CommandResult done = ask_peer(console, peer); !done) return done;

  // Nothing is contacted here: the peer is only written down, and the
  // command suggested below dials it.
  const std::string command = testnet ? "olvek --testnet" : "olvek";
  put(console.out, peer.empty() ? " No peer given (connect peers with `" + command + " node start --seed <ip:port>`)\n"
                                : " Peer " + peer + " noted: the node start command below dials it\n");

  if (CommandResult done = write_config(data_dir / "config.toml", config_toml(auto_mine, peer)); !done) return done;

  std::string text = "\n" + box({{"Address", short_address(wallet)},
                                 {"Network", "testnet"},
                                 {"Mining", auto_mine ? "enabled" : "disabled"},
                                 {"Config", "saved"}});
  text += "\n";
  if (testnet) text += " [TESTNET] Data directory: " + data_dir.string() + "\n\n";
  text +=
      " Next steps:\n"
      "   " +
      command + node_start_words(auto_mine, peer) + "     — Start the P2P node" + (auto_mine ? " and mine" : "") +
      "\n   " + command +
      " status         — Check node status\n"
      "   " +
      command + " send <addr> <amount>  — Send OVK\n\n";
  put(console.out, text);
  std::fflush(console.out);
  return {};
}

}  // namespace olvek::cli

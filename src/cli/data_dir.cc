/*
 * Locates the per-network data directory and reads, creates and loads the wallet file in it.
 * load_or_create_wallet checks whether anything is at the wallet path. An existing entry goes
 * through read_wallet_file: text, then JSON record, then key from hex, each step failing with a
 * message that names the step and the path. When nothing is there, a key is generated, the parent
 * directories are made with mode 0700 and the file is created exclusively. Lower functions return
 * CommandError values; only load_or_create_wallet turns them into exceptions.
 */
#include "cli/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/utf8.h"

namespace olvek::cli {

using core::is_utf8;

namespace fs = std::filesystem;

namespace {

// The Key text ends in "in" so that the " {path}: {cause}" appended by wallet_file_error completes
// the sentence.
std::string step_message(WalletFileStep step) {
  switch (step) {
    case WalletFileStep::Read:
      return "Failed to read wallet file";
    case WalletFileStep::Parse:
      return "Failed to parse wallet file";
    case WalletFileStep::Key:
      return "Invalid wallet key in";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

// The step's message naming the file, and the cause.
CommandError wallet_file_error(WalletFileStep step, const fs::path& path, const std::string& cause) {
  return {step_message(step) + " " + path.string() + ": " + cause, {}};
}

// The wallet file as UTF-8 text. A link to a file that cannot be reached is
// named by dangling_link, which names the path itself.
std::variant<std::string, CommandError> read_text(const fs::path& path) {
  core::IoResult<std::string> text = core::read_file(path);
  if (!text) {
    // The link check runs only after the read has failed, so a link that works is read normally.
    if (std::optional<std::string> link = dangling_link(path)) {
      return CommandError{step_message(WalletFileStep::Read) + ": " + *link, {}};
    }
    return wallet_file_error(WalletFileStep::Read, path, text.error().text);
  }
  // Invalid UTF-8 is reported as a read failure, so the JSON parser only ever sees valid text.
  if (!is_utf8(*text)) return wallet_file_error(WalletFileStep::Read, path, "stream did not contain valid UTF-8");
  return std::move(text).value();
}

// A JSON reader's failure is shown as the reader words it.
std::string json_error(const core::OlvekError& error) {
  if (error.kind == core::OlvekError::Kind::Serialization) return error.text;
  return to_string(error);
}

// mkdir with mode 0700, made exact against the umask; an existing directory
// counts as made. The errno value of the failure, or 0.
int make_private_directory(const fs::path& directory) {
  // A chmod failure after a successful mkdir is still reported as an error, although the directory
  // then exists.
  if (::mkdir(directory.c_str(), 0700) == 0) return ::chmod(directory.c_str(), 0700) == 0 ? 0 : errno;
  int error = errno;
  struct stat info;
  // EEXIST counts as success only for a directory. stat follows links, so a link to a directory
  // also passes, while an existing regular file keeps EEXIST.
  if (error == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

}  // namespace

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  // sysconf gives -1 when the system sets no limit, and the 16384-byte buffer is used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the uid has no entry, so both are checked, and an
  // empty home field is rejected like a missing one.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path data_dir_below(const std::optional<fs::path>& home, bool testnet) {
  // Without a home directory the data directory is relative to the current working directory, e.g.
  // "./.olvek".
  return home.value_or(fs::path(".")) / (testnet ? ".olvek-testnet" : ".olvek");
}

fs::path get_data_dir(bool testnet) { return data_dir_below(home_dir(), testnet); }

fs::path wallet_path(bool testnet) { return get_data_dir(testnet) / "wallet.key"; }

std::optional<core::Hash32> parse_ovk1_address(std::string_view text) { return core::pubkey_from_address(text); }

bool path_exists(const fs::path& path) {
  struct stat info;
  // lstat does not follow links, so a dangling link still counts as present.
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> dangling_link(const fs::path& path) {
  struct stat info;
  // Only a symbolic link whose target stat fails gets a text. errno from that failed stat is saved
  // at once, before later calls can change it.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || ::stat(path.c_str(), &info) == 0) {
    return std::nullopt;
  }
  const int error = errno;
  std::error_code ignored;
  // A link that cannot be read yields an empty target in the text instead of a failure.
  return path.string() + " is a symbolic link to " + fs::read_symlink(path, ignored).string() + ": " +
         core::os_error_text(error);
}

CommandResult create_private_directories(const fs::path& directory) {
  // An empty path stands for "no parent to make", e.g. the parent of a bare file name, and
  // succeeds.
  if (directory.empty()) return {};
  int error = make_private_directory(directory);
  // ENOENT means an ancestor is missing: the parent chain is made first, then this directory is
  // tried once more. For /h/u/.olvek with /h/u missing, /h/u is made (mode 0700) and then .olvek.
  // The parent-equals-self test stops the recursion at the root.
  if (error == ENOENT && directory.has_parent_path() && directory.parent_path() != directory) {
    if (CommandResult done = create_private_directories(directory.parent_path()); !done) return done;
    error = make_private_directory(directory);
  }
  if (error != 0)
    return CommandError{"Failed to create directory " + directory.string() + ": " + core::os_error_text(error), {}};
  return {};
}

CommandResult create_wallet_file(const fs::path& path, const core::Wallet& wallet) {
  std::string record = core::WalletFile{wallet.to_file()}.to_pretty_json();
  core::FileWriteResult created = core::create_file_exclusive(path, core::as_bytes(record), 0600);
  // Once the file is whole, a failed directory sync costs durability only:
  // the key is there, and reporting a failure would hide it.
  if (created || created.error().step == core::FileStep::SyncDirectory) return {};
  return CommandError{"Failed to save wallet " + path.string() + ": " + created.error().error.text, {}};
}

std::variant<core::Wallet, WalletFileFailure> read_wallet_file(const fs::path& path) {
  auto text = read_text(path);
  if (auto* error = std::get_if<CommandError>(&text)) return WalletFileFailure{WalletFileStep::Read, *error};
  auto record = core::WalletFile::from_json(std::get<std::string>(text));
  if (!record) {
    return WalletFileFailure{WalletFileStep::Parse,
                             wallet_file_error(WalletFileStep::Parse, path, json_error(record.error()))};
  }
  auto wallet = core::Wallet::from_hex(record->private_key_hex);
  if (!wallet) {
    return WalletFileFailure{WalletFileStep::Key,
                             wallet_file_error(WalletFileStep::Key, path, to_string(wallet.error()))};
  }
  return std::move(wallet).value();
}

core::Wallet load_or_create_wallet(bool testnet, std::FILE* out) {
  fs::path path = wallet_path(testnet);
  // Because path_exists uses lstat, a dangling link at the wallet path is read and fails, rather
  // than a new wallet being created through it.
  if (path_exists(path)) {
    auto loaded = read_wallet_file(path);
    if (auto* failure = std::get_if<WalletFileFailure>(&loaded)) throw std::runtime_error(failure->error.report());
    return std::get<core::Wallet>(std::move(loaded));
  }
  // The new key is returned only after both the directories and the file have been made; on any
  // failure the exception carries the error and the key is not stored.
  core::Wallet wallet = core::Wallet::generate();
  // A directory that cannot be made is said as such: the write below would
  // only find it missing.
  if (CommandResult done = create_private_directories(path.parent_path()); !done) {
    throw std::runtime_error(done.error().report());
  }
  if (CommandResult done = create_wallet_file(path, wallet); !done) throw std::runtime_error(done.error().report());
  std::fprintf(out, "Created new wallet at %s\n", path.c_str());
  return wallet;
}

}  // namespace olvek::cli

#include "cli/data_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace olvek::cli {

using core::is_utf8;

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it leaves scope.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

CommandResult write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return CommandError::os(errno);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return std::nullopt;
}

// Makes the new directory entry durable; a failure here costs nothing but durability.
void sync_directory(const fs::path& directory) {
  FileDescriptor dir{::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

std::variant<std::string, CommandError> read_file(const fs::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return CommandError::os(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return CommandError::os(errno);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (!is_utf8(text)) return CommandError{"stream did not contain valid UTF-8", {}};
  return text;
}

// A JSON reader's failure is shown as the reader words it.
CommandError json_error(const core::OlvekError& error) {
  if (error.kind == core::OlvekError::Kind::Serialization) return {error.text, {}};
  return CommandError::core(error);
}

// mkdir with mode 0700, made exact against the umask; an existing directory
// counts as made. The errno value of the failure, or 0.
int make_private_directory(const fs::path& directory) {
  if (::mkdir(directory.c_str(), 0700) == 0) return ::chmod(directory.c_str(), 0700) == 0 ? 0 : errno;
  int error = errno;
  struct stat info;
  if (error == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

std::string step_message(WalletFileStep step) {
  switch (step) {
    case WalletFileStep::Read: return "Failed to read wallet file";
    case WalletFileStep::Parse: return "Failed to parse wallet file";
    case WalletFileStep::Key: return "Invalid wallet key";
  }
  return {};
}

}  // namespace

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path data_dir_below(const std::optional<fs::path>& home, bool testnet) {
  return home.value_or(fs::path(".")) / (testnet ? ".olvek-testnet" : ".olvek");
}

fs::path get_data_dir(bool testnet) { return data_dir_below(home_dir(), testnet); }

fs::path wallet_path(bool testnet) { return get_data_dir(testnet) / "wallet.key"; }

std::optional<core::Hash32> parse_ovk1_address(std::string_view text) { return core::pubkey_from_address(text); }

bool path_exists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

CommandResult create_private_directories(const fs::path& directory) {
  if (directory.empty()) return std::nullopt;
  int error = make_private_directory(directory);
  if (error == ENOENT && directory.has_parent_path() && directory.parent_path() != directory) {
    if (CommandResult failed = create_private_directories(directory.parent_path())) return failed;
    error = make_private_directory(directory);
  }
  if (error != 0) return CommandError::os(error);
  return std::nullopt;
}

CommandResult create_wallet_file(const fs::path& path, const core::Wallet& wallet) {
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return CommandError::os(errno);
  // The umask may have taken bits away; the owner needs read and write.
  CommandResult result;
  if (::fchmod(file.fd, 0600) != 0) result = CommandError::os(errno);
  if (!result) result = write_all(file.fd, core::WalletFile{wallet.to_file()}.to_pretty_json());
  if (!result && ::fsync(file.fd) != 0) result = CommandError::os(errno);
  if (result) {
    ::unlink(path.c_str());  // ours: O_EXCL made it
    return result;
  }
  sync_directory(path.parent_path());
  return std::nullopt;
}

std::variant<core::Wallet, WalletFileFailure> read_wallet_file(const fs::path& path) {
  auto text = read_file(path);
  if (auto* error = std::get_if<CommandError>(&text)) return WalletFileFailure{WalletFileStep::Read, *error};
  auto record = core::WalletFile::from_json(std::get<std::string>(text));
  if (!record) return WalletFileFailure{WalletFileStep::Parse, json_error(record.error())};
  auto wallet = core::Wallet::from_hex(record->private_key_hex);
  if (!wallet) return WalletFileFailure{WalletFileStep::Key, CommandError::core(wallet.error())};
  return std::move(wallet).value();
}

core::Wallet load_or_create_wallet(bool testnet, std::FILE* out) {
  fs::path path = wallet_path(testnet);
  if (path_exists(path)) {
    auto loaded = read_wallet_file(path);
    if (auto* failure = std::get_if<WalletFileFailure>(&loaded)) {
      throw std::runtime_error(step_message(failure->step) + ": " + failure->error.report());
    }
    return std::get<core::Wallet>(std::move(loaded));
  }
  core::Wallet wallet = core::Wallet::generate();
  // A directory that cannot be made shows up as the failure of the write below.
  (void)create_private_directories(path.parent_path());
  if (CommandResult failed = create_wallet_file(path, wallet)) {
    throw std::runtime_error("Failed to save wallet: " + failed->report());
  }
  std::fprintf(out, "Created new wallet at %s\n", path.c_str());
  return wallet;
}

}  // namespace olvek::cli

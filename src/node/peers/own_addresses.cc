/*
 * Collects the host's own IP addresses. run_hostname_i runs "hostname -I" and returns what it
 * printed. own_addresses parses such text into a set beside the loopback and listen addresses; it
 * takes the text as an argument and starts no process itself.
 */
#include "node/peers/own_addresses.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/utf8.h"

extern char** environ;

namespace olvek::node {

namespace {

// Everything the descriptor yields until its end.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace

std::unordered_set<IpAddr> own_addresses(std::string_view hostname_output, const IpAddr& listen_ip) {
  std::unordered_set<IpAddr> own = {IpAddr::v4({127, 0, 0, 1}), *parse_ip_addr("::1")};
  if (!is_unspecified(listen_ip)) own.insert(listen_ip);
  if (!core::is_utf8(hostname_output)) return own;
  for (std::string_view piece : core::split_unicode_space(hostname_output)) {
    if (std::optional<IpAddr> ip = parse_ip_addr(piece)) own.insert(*ip);
  }
  return own;
}

std::string run_hostname_i() {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child, which gets only the dup2 copy as its standard
  // output.
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char name[] = "hostname";
  char flag[] = "-I";
  char* argv[] = {name, flag, nullptr};
  pid_t child = 0;
  int spawned = posix_spawnp(&child, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed = spawned == 0 ? read_all(out[0]) : "";
  ::close(out[0]);
  if (spawned == 0) {
    int status = 0;
    // The child is reaped even though its status is ignored, and only EINTR makes waitpid try
    // again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return printed;
}

}  // namespace olvek::node

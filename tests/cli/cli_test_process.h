// Runs the built olvek executable in a temporary home and collects what
// reaches its streams and its exit status: to the end (run_olvek), or in the
// background while the test talks to it (OlvekProcess, a running node).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_home.h"

extern char** environ;

namespace olvek::cli {

struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts olvek with `args`, an environment of only HOME (`home`), PATH and
// `env` ("NAME=value"), standard input from `input_fd`, standard output to
// `out` and standard error to `err`, or to `out` as well (as with "2>&1")
// without one. With a descriptor limit, the shell sets it (soft and hard,
// setrlimit) before it becomes olvek. The process id, or -1.
inline pid_t spawn_olvek(const std::vector<std::string>& args, const std::filesystem::path& home,
                         const std::vector<std::string>& env, int input_fd, const std::filesystem::path& out,
                         const std::optional<std::filesystem::path>& err,
                         std::optional<unsigned> descriptor_limit = std::nullopt) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, input_fd, 0);
  posix_spawn_file_actions_addclose(&files, input_fd);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err) {
    posix_spawn_file_actions_addopen(&files, 2, err->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  }
  std::vector<std::string> env_text = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  env_text.insert(env_text.end(), env.begin(), env.end());
  const char* program = OLVEK_BINARY;
  std::vector<char*> argv = {const_cast<char*>(OLVEK_BINARY)};
  std::string limited;
  if (descriptor_limit) {
    program = "/bin/sh";
    limited = "ulimit -n " + std::to_string(*descriptor_limit) + " && exec \"$0\" \"$@\"";
    argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), limited.data(), const_cast<char*>(OLVEK_BINARY)};
  }
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// The exit status of a process that ended normally, else -1.
inline int wait_for_exit(pid_t pid) {
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Which files the child's standard output and error go to.
enum class Streams { Apart, OneFile };

// Runs olvek with `args` and HOME set to `home` (and `env`) until it ends;
// standard input is a pipe holding `input` and then its end. `input` must fit
// in the pipe's buffer: it is written before the process starts. With
// Streams::OneFile both output streams share one file, as with "2>&1", and
// all of it is in `out`.
inline ProcessRun run_olvek(const std::vector<std::string>& args, const std::filesystem::path& home,
                            const std::string& input = "", Streams streams = Streams::Apart,
                            const std::vector<std::string>& env = {}) {
  std::filesystem::path out = home / "stdout.txt", err = home / "stderr.txt";
  ProcessRun run;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return run;
  bool written = ::write(pipe_ends[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(pipe_ends[1]);
  if (written) {
    pid_t pid =
        spawn_olvek(args, home, env, pipe_ends[0], out, streams == Streams::Apart ? std::optional(err) : std::nullopt);
    if (pid > 0) run.status = wait_for_exit(pid);
  }
  ::close(pipe_ends[0]);
  run.out = file_bytes(out);
  if (streams == Streams::Apart) run.err = file_bytes(err);
  return run;
}

// olvek running in the background, its input empty and its output in files
// of `home`, under the descriptor limit when one is given; killed, if it
// still runs, when the object goes.
class OlvekProcess {
 public:
  OlvekProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::vector<std::string>& env = {}, std::optional<unsigned> descriptor_limit = std::nullopt)
      : out_(home / "node-stdout.txt"), err_(home / "node-stderr.txt") {
    int input = ::open("/dev/null", O_RDONLY);
    pid_ = spawn_olvek(args, home, env, input, out_, err_, descriptor_limit);
    ::close(input);
  }
  ~OlvekProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_for_exit(pid_);
    }
  }
  OlvekProcess(const OlvekProcess&) = delete;
  OlvekProcess& operator=(const OlvekProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return file_bytes(out_); }
  std::string err() const { return file_bytes(err_); }

  // Whether the process has ended; its exit status is then kept.
  bool ended() {
    if (status_) return true;
    int wait_status = 0;
    if (pid_ <= 0 || waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (WIFSIGNALED(wait_status)) end_signal_ = WTERMSIG(wait_status);
    return true;
  }
  std::optional<int> status() const { return status_; }
  // The signal that ended the process, when one did.
  std::optional<int> end_signal() const { return end_signal_; }

  // Sends `signal` to the process while it runs.
  void send_signal(int signal) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<int> end_signal_;
};

// A TCP port that nothing on this host uses right now, picked at random below
// the system's ephemeral range (32768 and up here), so that the connections
// other tests open meanwhile do not take it before the node binds it.
inline uint16_t free_port() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below_ephemeral(20'000, 32'000);
  for (;;) {
    const uint16_t port = static_cast<uint16_t>(below_ephemeral(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
}

}  // namespace olvek::cli

// Runs the built olvek executable in a temporary home and collects what
// reaches its streams and its exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace olvek::cli {

struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Which files the child's standard output and error go to.
enum class Streams { Apart, OneFile };

// Runs olvek with `args` and HOME set to `home`; standard input is a pipe
// holding `input` and then its end. `input` must fit in the pipe's buffer:
// it is written before the process starts. With Streams::OneFile both
// output streams share one file, as with "2>&1", and all of it is in `out`.
inline ProcessRun run_olvek(const std::vector<std::string>& args, const std::filesystem::path& home,
                            const std::string& input = "", Streams streams = Streams::Apart) {
  std::filesystem::path out = home / "stdout.txt", err = home / "stderr.txt";
  ProcessRun run;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return run;
  bool written = ::write(pipe_ends[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(pipe_ends[1]);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, pipe_ends[0], 0);
  posix_spawn_file_actions_addclose(&files, pipe_ends[0]);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (streams == Streams::OneFile) {
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> env_text = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv = {const_cast<char*>(OLVEK_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (written && posix_spawn(&pid, OLVEK_BINARY, &files, nullptr, argv.data(), envp.data()) == 0) {
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }
  posix_spawn_file_actions_destroy(&files);
  ::close(pipe_ends[0]);
  run.out = slurp(out);
  if (streams == Streams::Apart) run.err = slurp(err);
  return run;
}

}  // namespace olvek::cli

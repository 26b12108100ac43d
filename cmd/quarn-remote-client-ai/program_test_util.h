// Runs the built quarn-remote-client-ai as a user would: arguments and an
// environment in; standard output, standard error and the exit status out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quarn::remote_client_ai::testing {

inline constexpr const char* kProgram = QUARN_REMOTE_CLIENT_AI_BIN;

// Environment changes over ours: a value sets the variable, nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

struct Exit {
  int Status = -1;
  std::string Out, Err;
};

// A started program with pipes on its standard output and error.
class Child {
 public:
  // `dir`, when given, is the program's working directory.
  Child(const std::vector<std::string>& args, const Env& env, const std::string& in = "",
        const std::string& dir = "") {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [name, value] : env) {
      if (value) vars.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {kProgram};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int stdin_pipe[2], out[2], err[2];
    EXPECT_EQ(::pipe2(stdin_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    int rc = ::posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(stdin_pipe[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ADD_FAILURE() << "spawn: " << std::strerror(rc);
      pid_ = -1;
    }
    if (!in.empty()) (void)!::write(stdin_pipe[1], in.data(), in.size());
    ::close(stdin_pipe[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads what arrives until `done` holds for the collected output (or for
  // something else: it is asked again at least every 20 ms) or the streams
  // end or `limit` passes; true when `done` held.
  bool ReadUntil(const std::function<bool(const Exit&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!(done && done(result_))) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (fds_[0] < 0 && fds_[1] < 0)) return false;
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      const int slice =
          done ? std::min<int>(20, static_cast<int>(left.count())) : static_cast<int>(left.count());
      if (::poll(p, 2, slice) <= 0) continue;
      std::string* sinks[2] = {&result_.Out, &result_.Err};
      for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0 || p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds_[i], buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds_[i]);
          fds_[i] = -1;
        }
      }
    }
    return true;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads to the end of both streams and waits for the exit. The reading goes
  // on while the child runs: one that writes more than a pipe holds waits for
  // it, so a bounded read followed by a blocking wait could hang both.
  Exit Wait() {
    int status = 0;
    bool exited = pid_ <= 0;
    while (!exited && (fds_[0] >= 0 || fds_[1] >= 0)) {
      ReadUntil(nullptr);
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    }
    if (exited) {
      ReadUntil(nullptr);  // what it wrote before it ended
    } else if (pid_ > 0) {
      ::waitpid(pid_, &status, 0);  // both streams ended first
    }
    if (pid_ > 0) {
      result_.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return result_;
  }

  const Exit& Seen() const { return result_; }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  Exit result_;
};

inline Exit RunProgram(const std::vector<std::string>& args, const Env& env,
                       const std::string& in = "", const std::string& dir = "") {
  Child child(args, env, in, dir);
  return child.Wait();
}

}  // namespace quarn::remote_client_ai::testing

// Test helpers for code that starts the shell program: executable stub
// scripts and a stub terminal that reports the arguments it was started with.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn::shellclient::testing {

inline void WriteScript(const std::filesystem::path& path, const std::string& body,
                        mode_t mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// A terminal named `name` in `dir` that writes its arguments, one a line,
// into a FIFO beside it and ends. Args waits for that report.
class StubTerminal {
 public:
  StubTerminal(const std::filesystem::path& dir, const std::string& name)
      : fifo_(dir / (name + ".fifo")) {
    std::filesystem::create_directories(dir);
    ::mkfifo(fifo_.c_str(), 0600);
    WriteScript(dir / name, "printf '%s\\n' \"$@\" > '" + fifo_.string() + "'\n");
  }

  // The arguments of the terminal's next start; empty when none came within
  // 20 s.
  std::vector<std::string> Args() const {
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string data;
    for (;;) {
      // Until a writer has opened the FIFO, poll waits for it.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;  // the stub closed its end
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> out;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path fifo_;
};

}  // namespace quarn::shellclient::testing

/*
 * Stamps each log line with local time and delivers it to the installed sink, or to descriptor 2
 * when there is none. Logger::Print adds its prefix and goes through LogLine, which builds the
 * line before taking the lock that SetLogSink also takes.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace quarn::base {

namespace {

// A local static is built on first use, so logging also works while other globals are still being
// constructed.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void LogLine(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(line);
    return;
  }
  // write may take only part of the line, so the rest is offered again; an error drops what is
  // left.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void Logger::Print(std::string_view text) const {
  std::string line = prefix_;
  line.append(text);
  LogLine(line);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace quarn::base

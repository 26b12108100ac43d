/*
 * Follows a growing text file by polling: Watch opens the log, then alternates between Pump, which
 * drains what can be read, and a sleep on the given clock. The descriptor's offset and partial_
 * carry the position and the unfinished line from one call to the next.
 */
#include "cmd/quarn-remote-client-ai/watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cmd/quarn-remote-client-ai/logs.h"
#include "internal/base/json.h"

namespace quarn::remote_client_ai {

namespace {

constexpr auto kWatchTick = std::chrono::milliseconds(200);

}  // namespace

base::Status ActionLogReader::Pump(std::ostream& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", kActionLog, errno));
    if (n == 0) return base::Ok();
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto lf = partial_.find('\n'); lf != std::string::npos; lf = partial_.find('\n', start)) {
      std::string line = partial_.substr(start, lf - start);
      start = lf + 1;
      if (json_) {
        base::json::Value v = base::json::Value::object();
        v["action"] = line;
        out << base::json::Dump(v) << '\n';
      } else {
        out << line << '\n';
      }
    }
    // Keeps only the unfinished tail: after "one\ntw" start is 4, so "tw" stays for the next read
    // to complete.
    partial_.erase(0, start);
    out << std::flush;
    if (!out) return base::Fail("write standard output: the output was closed");
  }
}

base::Status Watch(const Profile& p, const base::Context& ctx, bool json, std::ostream& out,
                   base::Clock& clock) {
  const fs::path path = p.Work / kActionLog;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.string(), errno));
  ActionLogReader reader(base::files::Fd(fd), json);
  auto next = clock.Now();
  for (;;) {
    QUARN_RETURN_IF_ERROR(reader.Pump(out));
    // Advancing the planned time, not the current one, keeps the time spent in Pump from
    // stretching the 200 ms rhythm.
    next += kWatchTick;
    if (!clock.SleepUntil(ctx, next)) return base::Ok();
  }
}

}  // namespace quarn::remote_client_ai

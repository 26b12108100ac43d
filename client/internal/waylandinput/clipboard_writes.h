// Serves the text the native input client offers as the clipboard to the
// programs that paste it: each paste hands us the write end of a pipe.
//
// Threading: Serve and SetText run on the window's task (inside the input
// client's pump); a text too large for the pipe is finished by a
// short-lived writer thread owned here, which touches only its pipe, its
// copy of the text and the stop signal. The destructor stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::waylandinput::internal {

class ClipboardWrites {
 public:
  // A writer that makes no progress for this long gives up.
  static constexpr std::chrono::milliseconds kStallLimit{5000};
  // Pastes served at once; a paste beyond them gets an empty pipe.
  static constexpr std::size_t kMaxWriters = 8;

  ClipboardWrites();
  ~ClipboardWrites();
  ClipboardWrites(const ClipboardWrites&) = delete;
  ClipboardWrites& operator=(const ClipboardWrites&) = delete;

  void SetText(std::string text);
  // Takes `fd` and writes the current text to it without blocking the
  // caller: what the pipe takes at once here, the rest on a writer thread.
  void Serve(int fd);
  // Writer threads still running.
  std::size_t Running();

 private:
  struct Writer {
    std::jthread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };

  int stop_fd_ = -1;
  std::shared_ptr<const std::string> text_;
  std::mutex mu_;
  std::list<Writer> writers_;
};

// Writes what `fd` takes at once, never raising SIGPIPE; the byte count, or
// -1 with errno set (EAGAIN when the pipe is full).
long writeNoSignal(int fd, const char* data, std::size_t size);

}  // namespace quarn::waylandinput::internal

// Interactive shell messages on the control channel: start, ready, the
// terminal's input and output, resize, close and exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/proto/message.h"

namespace quarn::proto {

// Terminal sizes run from 1 to this many columns and rows.
inline constexpr std::uint16_t kMaxShellSize = 1000;
// The largest piece of terminal input or output.
inline constexpr std::size_t kMaxShellData = 32768;
// The largest shell name, user name or exit reason.
inline constexpr std::size_t kMaxShellText = 1024;

inline const base::Error ErrInvalidShellSize{"proto: invalid shell size"};
inline const base::Error ErrInvalidShellData{"proto: invalid shell data length"};
inline const base::Error ErrInvalidShellMetadata{"proto: invalid shell metadata"};
inline const base::Error ErrMalformedShell{"proto: malformed shell message"};

// Kind 23: start a shell whose terminal has this size.
struct ShellStart final : MessageOf<kinds::kShellStart> {
  std::uint16_t Columns = 0;
  std::uint16_t Rows = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellStart> Decode(const base::Blob& payload);
};

// Kind 24: the shell runs; its name and the user it runs as.
struct ShellReady final : MessageOf<kinds::kShellReady> {
  std::string Shell;
  std::string User;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellReady> Decode(const base::Blob& payload);
};

// Kind 25: what the user types, any bytes.
struct ShellInput final : MessageOf<kinds::kShellInput> {
  base::Blob Data;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellInput> Decode(const base::Blob& payload);
};

// Kind 26: what the shell writes, passed through untouched.
struct ShellOutput final : MessageOf<kinds::kShellOutput> {
  base::Blob Data;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellOutput> Decode(const base::Blob& payload);
};

// Kind 27: the terminal has a new size.
struct ShellResize final : MessageOf<kinds::kShellResize> {
  std::uint16_t Columns = 0;
  std::uint16_t Rows = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellResize> Decode(const base::Blob& payload);
};

// Kind 28: no fields.
struct ShellClose final : MessageOf<kinds::kShellClose> {
  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellClose> Decode(const base::Blob& payload);
};

// Kind 29: the shell ended with this code and reason.
struct ShellExit final : MessageOf<kinds::kShellExit> {
  std::uint32_t Code = 0;
  std::string Reason;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellExit> Decode(const base::Blob& payload);
};

}  // namespace quarn::proto

// The computer profile an agent reports on the control channel: a schema
// byte and the profile as JSON in that schema's record.
#pragma once

#include <cstdint>

#include "internal/base/blob.h"
#include "internal/profile/profile.h"
#include "internal/proto/message.h"

namespace quarn::proto {

inline constexpr std::size_t kMaxSystemProfilePayload = 65536;

inline const base::Error ErrInvalidSystemProfileSchema{"proto: invalid system profile schema"};
inline const base::Error ErrTrailingSystemProfileData{"proto: trailing system profile data"};

// Kind 30. Schema 0 or 1 sends the older, smaller record (the schema-2
// members are left out); 2 sends the whole profile.
struct SystemProfile final : MessageOf<kinds::kSystemProfile> {
  profile::Profile Profile;
  std::uint8_t Schema = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SystemProfile> Decode(const base::Blob& payload);
};

}  // namespace quarn::proto

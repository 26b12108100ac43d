/*
 * Packs a computer profile into a schema byte followed by JSON, and unpacks it again. Both
 * directions validate the profile, and the schema byte decides which record the JSON is read as.
 */
#include "internal/proto/system_profile.h"

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/proto/kinds.h"

namespace quarn::proto {

base::Result<base::Bytes> SystemProfile::EncodePayload() const {
  profile::Profile p;
  std::uint8_t schema = 0;
  // Schema 0, the default, goes out as 1, so a decoded message never holds 0.
  if (Schema == 0 || Schema == 1) {
    p = Profile.Schema1();
    schema = 1;
  } else if (Schema == 2) {
    p = Profile;
    schema = 2;
  } else {
    return base::Fail(ErrInvalidSystemProfileSchema);
  }
  // What is sent is checked, so a schema-1 report is not refused for
  // members it leaves out.
  QUARN_RETURN_IF_ERROR(p.Validate());
  std::string j = profile::Encode(p);
  base::Bytes out;
  out.reserve(1 + j.size());
  out.push_back(schema);
  out.insert(out.end(), j.begin(), j.end());
  return out;
}

base::Result<SystemProfile> SystemProfile::Decode(const base::Blob& payload) {
  std::string_view all = payload.Text();
  // Three bytes are the schema byte and the shortest JSON object, "{}". The schema byte is not
  // text, so the UTF-8 check starts after it.
  if (all.size() < 3 || all.size() > kMaxSystemProfilePayload ||
      !base::text::ValidUTF8(all.substr(1))) {
    return base::Fail(ErrInvalidSystemProfileSchema);
  }
  std::uint8_t schema = payload.View()[0];
  if (schema != 1 && schema != 2) return base::Fail(ErrInvalidSystemProfileSchema);
  auto p = profile::Decode(all.substr(1), schema == 1 ? profile::Schema::k1 : profile::Schema::k2,
                           base::json::Unknown::kRefuse);
  if (!p) {
    // Data after the JSON value gets this protocol's own error; other JSON errors pass through
    // unchanged.
    if (base::Is(p.error(), base::json::ErrTrailingData)) {
      return base::Fail(ErrTrailingSystemProfileData);
    }
    return base::Fail(p.error());
  }
  QUARN_RETURN_IF_ERROR(p->Validate());
  SystemProfile m;
  m.Profile = std::move(*p);
  m.Schema = schema;
  return m;
}

void RegisterProfileKinds(KindTable& t) { t.Add<SystemProfile>(); }

}  // namespace quarn::proto

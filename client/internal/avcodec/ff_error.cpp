#include "client/internal/avcodec/ff_error_internal.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace quarn::avcodec {

base::Error ffError(std::string_view operation, int code) {
  if (code == AVERROR(EAGAIN)) return ErrNeedMoreInput;
  if (code == AVERROR_EOF) return base::ErrEOF;
  char text[256] = {};
  // Unknown codes still get a text ("Error number N occurred").
  av_strerror(code, text, sizeof text);
  return base::Errorf("{}: {}", operation, text);
}

}  // namespace quarn::avcodec

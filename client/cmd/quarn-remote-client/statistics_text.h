// The long composite values of the statistics panel ("Lossless",
// "Encoding", "Frames", "Aux budget") and the test that shows the "Colour
// mismatch" row. Pure functions of their arguments and the active catalogue.
#pragma once

#include <string>
#include <string_view>

#include "client/internal/viewer/connection.h"
#include "internal/proto/video_control.h"

namespace quarn::remote_client {

// "yes" or "no", translated.
std::string YesNo(bool flag);

// The lossless refinement of the main picture: cells still to come or the
// final state, with this generation's tiles and kilobytes; why it is
// unavailable; or "off".
std::string ExactLine(const proto::VideoConfig& main, const viewer::Stats& snapshot);

// Codec, profile, quality level and bit rate preset, then the received main
// bit rate (kbit/s) and the frame counts of both streams.
std::string EncodingStatistics(std::string_view profile, double received_kbps,
                               const proto::VideoConfig& main,
                               const proto::VideoTelemetry& telemetry);

// The source and the three rates (frames per second), with the agent's
// merged, repeated and white frame counts.
std::string FrameStatistics(double updates, double changed, double sent,
                            const proto::VideoTelemetry& telemetry);

// The aux stream's frame sizes against its cap.
std::string AuxBudgetStatistics(const proto::VideoTelemetry& telemetry);

// Whether a decoder's colour description ("primaries=… transfer=… matrix=…
// range=…") contradicts the requested BT.709 limited-range picture.
bool ColourMismatch(std::string_view description);

}  // namespace quarn::remote_client

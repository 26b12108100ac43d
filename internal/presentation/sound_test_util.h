// Sound files for the reader tests and the benchmark, made at run time by
// Debian's ffmpeg, and what ffprobe says of their packets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/stream.h"
#include "internal/testkit/ffmpeg.h"

namespace quarn::presentation::testing {

inline bool HaveFFmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") ==
         0;
}

// Output of a shell command; empty when it fails.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return "";
  return out;
}

// Runs "ffmpeg -v error -y <args> <path>", or copies what such a run made
// in another test; true when the file is there.
using testkit::MakeWithFFmpeg;

inline base::Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::filesystem::path& path, const base::Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The first stream's packets as ffprobe reads them: time in microseconds
// and size in bytes.
struct ProbedPacket {
  std::uint64_t AtMicros = 0;
  std::size_t Size = 0;
};
inline std::vector<ProbedPacket> Probe(const std::filesystem::path& path) {
  const std::string out = Capture(
      "ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,size -of csv=p=0 '" +
      path.string() + "'");
  std::vector<ProbedPacket> packets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    ProbedPacket p;
    const double at = std::stod(line.substr(0, comma));
    p.AtMicros = at > 0 ? static_cast<std::uint64_t>(at * 1e6 + 0.5) : 0;
    p.Size = std::stoul(line.substr(comma + 1));
    packets.push_back(p);
  }
  return packets;
}

}  // namespace quarn::presentation::testing

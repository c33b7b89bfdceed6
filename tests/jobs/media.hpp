#pragma once
// Test media made with the real ffmpeg (lavfi sources), and ffprobe's view of
// a result.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvella::test {

inline constexpr const char* FFMPEG = "/usr/bin/ffmpeg";
inline constexpr const char* FFPROBE = "/usr/bin/ffprobe";

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs ffmpeg with the arguments, writing `out`; throws when it fails.
inline std::filesystem::path make_media(const std::filesystem::path& out, const std::string& args) {
  const std::string cmd = std::string(FFMPEG) + " -nostdin -hide_banner -loglevel error -y " +
                          args + " " + shell_quote(out.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  return out;
}

// One ffmpeg run over `sources` that writes every output: its options, then
// its path. Throws when it fails.
inline void make_media_set(
    const std::string& sources,
    const std::vector<std::pair<std::string, std::filesystem::path>>& outputs) {
  std::string cmd = std::string(FFMPEG) + " -nostdin -hide_banner -loglevel error -y " + sources;
  for (const auto& [options, path] : outputs)
    cmd += " " + options + " " + shell_quote(path.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
}

// What a shell command writes to standard output.
inline std::string command_output(const std::string& cmd) {
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  ::pclose(pipe);
  return text;
}

// ffprobe -show_streams -show_format as JSON.
inline nlohmann::json probe(const std::filesystem::path& file) {
  return nlohmann::json::parse(
      command_output(std::string(FFPROBE) +
                     " -v error -print_format json -show_streams -show_format " +
                     shell_quote(file.string())),
      nullptr, false);
}

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_whole(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An executable shell script.
inline std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body) {
  write_whole(p, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

}  // namespace korvella::test

#pragma once
// Feeding a body in pieces of chosen sizes, and building multipart bodies.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvella::test {

// How a body is cut: whole, byte by byte, fixed sizes, random sizes.
struct Chunking {
  std::string label;
  std::function<std::size_t(std::mt19937&)> next_size;
};

inline std::vector<Chunking> chunkings() {
  return {
      {"whole", [](std::mt19937&) { return std::size_t(1) << 40; }},
      {"1", [](std::mt19937&) { return std::size_t(1); }},
      {"2", [](std::mt19937&) { return std::size_t(2); }},
      {"7", [](std::mt19937&) { return std::size_t(7); }},
      {"random1-16",
       [](std::mt19937& g) { return std::uniform_int_distribution<std::size_t>(1, 16)(g); }},
      {"random1-300",
       [](std::mt19937& g) { return std::uniform_int_distribution<std::size_t>(1, 300)(g); }},
  };
}

inline void feed_in_chunks(std::string_view body, const Chunking& chunking, unsigned seed,
                           const std::function<void(std::string_view)>& feed) {
  std::mt19937 gen(seed);
  while (!body.empty()) {
    const std::size_t n = std::min(body.size(), chunking.next_size(gen));
    feed(body.substr(0, n));
    body.remove_prefix(n);
  }
}

// One part of a multipart body: raw header lines (without CRLF) and content.
struct Part {
  std::vector<std::string> headers;
  std::string content;
};

inline Part text_part(std::string name, std::string value) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\""}, std::move(value)};
}

inline Part file_part(std::string name, std::string content, std::string filename = "upload.bin") {
  return {{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"",
           "Content-Type: application/octet-stream"},
          std::move(content)};
}

// A well-formed body; `close` false leaves the closing boundary out.
inline std::string multipart_body(std::string_view boundary, const std::vector<Part>& parts,
                                  bool close = true) {
  std::string body;
  for (const auto& part : parts) {
    body += "--";
    body += boundary;
    body += "\r\n";
    for (const auto& h : part.headers) body += h + "\r\n";
    body += "\r\n";
    body += part.content;
    body += "\r\n";
  }
  if (close) {
    body += "--";
    body += boundary;
    body += "--\r\n";
  }
  return body;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(byte(gen));
  return out;
}

}  // namespace korvella::test

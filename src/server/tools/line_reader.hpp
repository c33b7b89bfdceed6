#pragma once
// Reads a tool's output stream line by line through one fixed buffer, with a
// bounded wait for each line. A wait that runs out keeps the part of a line
// received so far; the next wait goes on with it.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

namespace korvella::tools {

inline constexpr std::size_t LINE_READER_BUFFER_SIZE = 8192;

enum class LineStatus {
  Line,     // line() holds the next line
  Timeout,  // no complete line within the wait
  End,      // the stream has ended; every line has been given out
  Error,    // a read failed or a line was not valid UTF-8; error() says which
};

class LineReader {
 public:
  explicit LineReader(boost::asio::readable_pipe& pipe);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits at most `timeout` for the next complete line. A line ends at a line
  // feed, which (with one carriage return right before it) is not part of
  // it; a last line without a line feed still counts. After End or Error
  // every further call gives the same status.
  boost::asio::awaitable<LineStatus> next_line(std::chrono::steady_clock::duration timeout);

  // The line of the last Line result.
  const std::string& line() const noexcept { return line_; }
  std::error_code error() const noexcept { return error_; }

 private:
  bool take_buffered_line();
  LineStatus finish_line();

  boost::asio::readable_pipe& pipe_;
  boost::asio::steady_timer timer_;
  std::array<char, LINE_READER_BUFFER_SIZE> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string line_;
  bool line_complete_ = false;
  bool at_end_ = false;
  bool failed_ = false;
  std::error_code error_;
};

}  // namespace korvella::tools

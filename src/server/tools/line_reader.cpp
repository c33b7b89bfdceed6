#include "tools/line_reader.hpp"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text/unicode_text.hpp"

namespace korvella::tools {
namespace asio = boost::asio;

LineReader::LineReader(asio::readable_pipe& pipe) : pipe_(pipe), timer_(pipe.get_executor()) {}

// Moves buffered bytes into line_ up to the next line feed. True when that
// completed the line.
bool LineReader::take_buffered_line() {
  const char* first = buffer_.data() + begin_;
  const char* last = buffer_.data() + end_;
  const char* feed = std::find(first, last, '\n');
  line_.append(first, feed);
  if (feed == last) {
    begin_ = end_ = 0;
    return false;
  }
  begin_ = static_cast<std::size_t>(feed - buffer_.data()) + 1;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

LineStatus LineReader::finish_line() {
  line_complete_ = true;
  if (text::is_valid_utf8(line_)) return LineStatus::Line;
  failed_ = true;
  error_ = std::make_error_code(std::errc::illegal_byte_sequence);
  return LineStatus::Error;
}

asio::awaitable<LineStatus> LineReader::next_line(std::chrono::steady_clock::duration timeout) {
  if (failed_) co_return LineStatus::Error;
  if (line_complete_) {
    line_.clear();
    line_complete_ = false;
  }
  timer_.expires_after(timeout);
  for (;;) {
    if (take_buffered_line()) co_return finish_line();
    if (at_end_) {
      if (line_.empty()) co_return LineStatus::End;
      co_return finish_line();
    }
    // The read and the timer race; the group waits for both, so bytes that
    // arrived together with the time-out are kept.
    auto [order, read_error, bytes, timer_error] =
        co_await asio::experimental::make_parallel_group(
            pipe_.async_read_some(asio::buffer(buffer_), asio::deferred),
            timer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    begin_ = 0;
    end_ = bytes;
    if (bytes > 0) continue;
    if (read_error == asio::error::eof) {
      at_end_ = true;
      continue;
    }
    if (read_error && read_error != asio::error::operation_aborted) {
      failed_ = true;
      error_ = read_error;
      co_return LineStatus::Error;
    }
    (void)order;
    if (!timer_error) co_return LineStatus::Timeout;
    // Both aborted: the awaiting coroutine itself was cancelled.
    failed_ = true;
    error_ = std::make_error_code(std::errc::operation_canceled);
    co_return LineStatus::Error;
  }
}

}  // namespace korvella::tools

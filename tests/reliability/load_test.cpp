// Load: many conversions at once, and many keep-alive connections polling
// /progress, while /health stays quick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry/download_registry.hpp"
#include "reliability/reliability_support.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif

// Under ThreadSanitizer each tool start is a whole fork of the service, one
// at a time, and the service's threads wait their turn: with sixty-four
// conversions starting on a busy machine, /health and the uploads were
// answered past 30 s. A bound on a request only stops a hung test; how late
// the answers came is printed, not judged.
constexpr auto HUNG = std::chrono::milliseconds(180s);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<Clock::duration> samples) {
  Percentiles p;
  p.count = samples.size();
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return ms(samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]);
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = ms(samples.back());
  return p;
}

// Asks /health on a fresh connection every few milliseconds until stopped;
// each sample runs from the connect to the last byte of the reply. A failed
// one keeps what went wrong, so that a failure says more than a count.
class HealthSampler {
 public:
  explicit HealthSampler(std::uint16_t port)
      : thread_([this, port] {
          const auto began = Clock::now();
          while (!stop_) {
            const auto start = Clock::now();
            std::optional<Clock::time_point> connected;
            std::string why;
            try {
              Connection c(port);
              connected = Clock::now();
              const auto r = c.request("GET", "/health", {}, {}, HUNG);
              if (r.status != 200 || r.body != R"({"status":"ok"})")
                why = "status " + std::to_string(r.status) + ", body " + r.body;
            } catch (const std::exception& e) {
              why = e.what();
            }
            const auto took = Clock::now() - start;
            if (why.empty()) {
              std::lock_guard lock(mutex_);
              samples_.push_back(took);
              longest_connect_ = std::max(longest_connect_, *connected - start);
            } else {
              char when[128];
              std::snprintf(when, sizeof when, " (asked %.0f ms into the run, failed after %.1f ms",
                            ms(start - began), ms(took));
              why += when;
              if (connected) {
                std::snprintf(when, sizeof when, ", %.1f ms of them to connect",
                              ms(*connected - start));
                why += when;
              }
              std::lock_guard lock(mutex_);
              if (errors_++ == 0) first_error_ = why + ")";
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~HealthSampler() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Percentiles figures() {
    std::lock_guard lock(mutex_);
    return percentiles(samples_);
  }
  std::size_t errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // The longest connect of an answered sample.
  double longest_connect_ms() {
    std::lock_guard lock(mutex_);
    return ms(longest_connect_);
  }
  // What the first failed sample met; "" when none failed.
  std::string first_error() {
    std::lock_guard lock(mutex_);
    return first_error_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::duration> samples_;
  Clock::duration longest_connect_{};
  std::size_t errors_ = 0;
  std::string first_error_;
  std::thread thread_;
};

struct Output {
  const char* format;
  const char* bitrate;
  const char* codec;  // of the staged result's audio stream
};

const Output OUTPUTS[] = {
    {"mp3", "128", "mp3"}, {"mp3", "192", "mp3"}, {"mp3", "320", "mp3"}, {"wav", "", "pcm_s16le"},
    {"m4a", "", "aac"},    {"aac", "", "aac"},    {"ogg", "", "vorbis"}, {"flac", "", "flac"},
};

TEST(Load, SixtyFourConversionsAtOnceEachEndWithTheirOwnResult) {
  const Service& s = service();
  const std::string wav = tone_wav(0.5);
  constexpr int JOBS = 64;
  std::vector<HttpResponse> replies(JOBS);
  std::latch ready(JOBS);
  HealthSampler health(s.port);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < JOBS; ++i) {
      clients.emplace_back([&, i] {
        const Output& out = OUTPUTS[i % std::size(OUTPUTS)];
        const auto parts = convert_parts(wav, out.format, out.bitrate);
        ready.arrive_and_wait();
        try {
          replies[i] = post_form(s.port, "/convert", parts, {}, HUNG);
        } catch (const std::exception& e) {
          replies[i].body = e.what();
        }
      });
    }
  }
  const auto all_started = Clock::now();

  std::vector<std::string> task_ids(JOBS);
  for (int i = 0; i < JOBS; ++i) {
    ASSERT_EQ(replies[i].status, 200u) << i << ": " << replies[i].body;
    task_ids[i] = nlohmann::json::parse(replies[i].body).at("taskId");
  }
  EXPECT_EQ(std::set<std::string>(task_ids.begin(), task_ids.end()).size(), std::size_t{JOBS});

  std::vector<nlohmann::json> reports(JOBS);
  const auto deadline = Clock::now() + 180s;
  {
    Connection c(s.port);
    for (;;) {
      int running = 0;
      for (int i = 0; i < JOBS; ++i) {
        if (!reports[i].is_null() && text_of(reports[i], "status") != "running") continue;
        const auto r = c.request("GET", "/progress/" + task_ids[i], {}, {}, HUNG);
        ASSERT_EQ(r.status, 200u) << r.body;
        reports[i] = nlohmann::json::parse(r.body);
        running += text_of(reports[i], "status") == "running";
      }
      if (running == 0) break;
      ASSERT_LT(Clock::now(), deadline) << running << " conversions still running";
      std::this_thread::sleep_for(50ms);
    }
  }
  const auto all_done = Clock::now();
  health.finish();

  std::set<std::string> download_ids;
  std::set<fs::path> paths;
  // Side by side: one ffprobe after another may take minutes on a busy
  // machine.
  std::vector<std::future<std::string>> codecs;
  for (int i = 0; i < JOBS; ++i) {
    const Output& out = OUTPUTS[i % std::size(OUTPUTS)];
    ASSERT_EQ(text_of(reports[i], "status"), "done") << i << ": " << reports[i].dump();
    EXPECT_EQ(reports[i].value("progress", 0), 100);
    const std::string id = reports[i].at("downloadId");
    download_ids.insert(id);
    const auto staged = registry::DOWNLOADS().get_download(id);
    ASSERT_TRUE(staged) << id;
    paths.insert(*staged);
    EXPECT_EQ(staged->filename(), std::string("converted.") + out.format);
    codecs.push_back(
        std::async(std::launch::async, [file = *staged] { return audio_codec_of(file); }));
  }
  for (int i = 0; i < JOBS; ++i)
    EXPECT_EQ(codecs[i].get(), OUTPUTS[i % std::size(OUTPUTS)].codec) << i;
  EXPECT_EQ(download_ids.size(), std::size_t{JOBS});
  EXPECT_EQ(paths.size(), std::size_t{JOBS});
  EXPECT_EQ(leftovers(s.temp_dir), std::vector<std::string>{});
  EXPECT_TRUE(eventually([] { return children().empty(); }, SOON));
  EXPECT_EQ(health.errors(), 0u) << health.first_error();

  const Percentiles h = health.figures();
  std::printf("[ figures ] %d conversions: all started in %.0f ms, all done in %.0f ms; "
              "/health meanwhile: %zu samples, p50 %.2f ms, p99 %.2f ms, max %.2f ms, "
              "longest connect %.2f ms\n",
              JOBS, ms(all_started - start), ms(all_done - start), h.count, h.p50, h.p99, h.max,
              health.longest_connect_ms());
}

// One keep-alive connection that asks for the same report again and again.
struct Poller {
  int fd = -1;
  std::size_t sent = 0;
  bool writing = true;
  std::string in;
  Clock::time_point due;    // when the next request goes out
  Clock::time_point asked;  // when the current one went out
  std::uint64_t answered = 0;
};

struct PollStats {
  std::uint64_t replies = 0;
  std::uint64_t errors = 0;
  std::string first_error;
  std::vector<Clock::duration> latencies;  // a sample of them
};

// A reply this late counts as none. ThreadSanitizer on 2 busy cores
// answered within 2.5 s; a connection the service dropped or holds never
// answers.
constexpr auto NO_REPLY = 15s;

// Drives its share of the connections until `until`; each asks again
// `pause` after its reply.
void drive(std::vector<Poller>& pollers, const std::string& req, const std::string& expected_body,
           Clock::time_point until, std::chrono::milliseconds pause, PollStats& stats) {
  // A connection that failed once is left alone (its Connection closes it).
  const auto fail = [&](Poller& p, const std::string& why) {
    if (stats.errors++ == 0) stats.first_error = why;
    p.fd = -1;
  };
  std::vector<pollfd> fds(pollers.size());
  char buf[8192];
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    // A connection that waits for its turn is left out (a negative
    // descriptor is skipped by poll()).
    auto wake = until;
    for (std::size_t i = 0; i < pollers.size(); ++i) {
      Poller& p = pollers[i];
      const bool waiting = p.writing && p.sent == 0 && p.due > now;
      if (waiting) wake = std::min(wake, p.due);
      fds[i] = {waiting ? -1 : p.fd, static_cast<short>(p.writing ? POLLOUT : POLLIN), 0};
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(timeout, 0, 100))) <
            0 &&
        errno != EINTR)
      break;
    now = Clock::now();
    for (std::size_t i = 0; i < pollers.size(); ++i) {
      Poller& p = pollers[i];
      if (p.fd < 0) continue;
      if (!p.writing && now - p.asked > NO_REPLY) {
        fail(p, "no reply within 15 s");
        continue;
      }
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (p.writing) {
        if (p.sent == 0) p.asked = now;
        const ssize_t n = ::send(p.fd, req.data() + p.sent, req.size() - p.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          fail(p, std::string("send: ") + std::strerror(errno));
          continue;
        }
        p.sent += static_cast<std::size_t>(n);
        if (p.sent == req.size()) p.writing = false;
        continue;
      }
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        fail(p, n == 0 ? "closed by the service" : std::string("recv: ") + std::strerror(errno));
        continue;
      }
      p.in.append(buf, static_cast<std::size_t>(n));
      const auto head_end = p.in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto length_at = p.in.find("content-length: ");
      if (length_at == std::string::npos || length_at > head_end) {
        fail(p, "reply without a length: " + p.in.substr(0, head_end));
        continue;
      }
      const std::size_t length = std::stoul(p.in.substr(length_at + 16));
      if (p.in.size() < head_end + 4 + length) continue;
      if (!p.in.starts_with("HTTP/1.1 200 ") ||
          p.in.compare(head_end + 4, length, expected_body) != 0 ||
          p.in.size() != head_end + 4 + length) {
        fail(p, "unexpected reply: " + p.in);
        continue;
      }
      ++stats.replies;
      const auto answered = Clock::now();
      if (++p.answered % 4 == 1) stats.latencies.push_back(answered - p.asked);
      p.in.clear();
      p.sent = 0;
      p.writing = true;
      p.due = answered + pause;
    }
  }
}

// The page asks again 300 ms after each reply; the pollers ask three times
// as often. KORVELLA_POLL_PAUSE_MS changes that (0: as fast as the service
// answers, which saturates it: bench/soak.sh).
std::chrono::milliseconds poll_pause() {
  const char* text = std::getenv("KORVELLA_POLL_PAUSE_MS");
  return std::chrono::milliseconds(text ? std::atoi(text) : 100);
}

TEST(Load, FiveHundredKeepAlivePollersWhileHealthStaysQuick) {
  constexpr std::size_t CONNECTIONS = 500;
  constexpr std::size_t CLIENT_THREADS = 4;
  constexpr auto DURATION = 30s;
  const auto pause = poll_pause();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Both ends of every connection live in this process.
  if (files.rlim_cur < 2 * CONNECTIONS + 200)
    GTEST_SKIP() << "the descriptor limit (" << files.rlim_cur << ") is too low for " << CONNECTIONS
                 << " connections";

  const Service& s = service();
  const auto started = post_form(s.port, "/convert", convert_parts(tone_wav(0.5), "mp3"));
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string task_id = nlohmann::json::parse(started.body).at("taskId");
  ASSERT_EQ(text_of(follow(s.port, task_id), "status"), "done");
  const std::string target = "/progress/" + task_id;
  const std::string expected_body = http_request(s.port, "GET", target).body;
  const std::string req = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                          "\r\nOrigin: korvella://localhost\r\n\r\n";

  std::vector<std::vector<Poller>> shares(CLIENT_THREADS);
  std::vector<std::unique_ptr<Connection>> connections;
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    connections.push_back(std::make_unique<Connection>(s.port));
    const int fd = connections.back()->fd();
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    Poller p;
    p.fd = fd;
    shares[i % CLIENT_THREADS].push_back(p);
  }

  std::vector<PollStats> stats(CLIENT_THREADS);
  HealthSampler health(s.port);
  const auto start = Clock::now();
  const auto until = start + DURATION;
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < CLIENT_THREADS; ++t) {
      // Spread over one pause, as independent clients would be.
      for (std::size_t i = 0; i < shares[t].size(); ++i)
        shares[t][i].due = start + pause * (i * CLIENT_THREADS + t) / CONNECTIONS;
      threads.emplace_back(
          [&, t] { drive(shares[t], req, expected_body, until, pause, stats[t]); });
    }
  }
  const auto elapsed = Clock::now() - start;
  health.finish();

  PollStats total;
  std::uint64_t idle_connections = 0;
  for (std::size_t t = 0; t < CLIENT_THREADS; ++t) {
    total.replies += stats[t].replies;
    total.errors += stats[t].errors;
    if (total.first_error.empty()) total.first_error = stats[t].first_error;
    total.latencies.insert(total.latencies.end(), stats[t].latencies.begin(),
                           stats[t].latencies.end());
    for (const Poller& p : shares[t]) idle_connections += p.answered == 0;
  }
  const Percentiles polls = percentiles(total.latencies);
  const Percentiles h = health.figures();
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf(
      "[ figures ] %zu connections polling for %.1f s, %lld ms after each reply: %llu replies "
      "(%.0f/s), %llu errors; /progress p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      CONNECTIONS, seconds, static_cast<long long>(pause.count()),
      static_cast<unsigned long long>(total.replies), total.replies / seconds,
      static_cast<unsigned long long>(total.errors), polls.p50, polls.p99, polls.max);
  std::printf(
      "[ figures ] /health meanwhile: %zu samples, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu errors\n",
      h.count, h.p50, h.p99, h.max, health.errors());

  EXPECT_EQ(total.errors, 0u) << total.first_error;
  EXPECT_EQ(idle_connections, 0u) << "connections that never got a reply";
  EXPECT_EQ(health.errors(), 0u) << health.first_error();
  // A service whose keep-alive connections held its workers would answer
  // /health only as connections close, seconds later or never; one that
  // keeps it quick answers in milliseconds, in tens of them on a machine
  // that other work shares. The figures above tell more. Under a sanitizer
  // every step is several times slower (ThreadSanitizer on 2 busy cores:
  // 0.6 s a sample, 50 in all): only that /health was answered meanwhile.
  if (UNDER_SANITIZER) {
    EXPECT_GT(h.count, 0u);
  } else {
    EXPECT_GT(h.count, 100u);
    EXPECT_LT(h.p99, 500.0);
  }
}

}  // namespace
}  // namespace korvella::test

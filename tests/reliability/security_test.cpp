// Callers from elsewhere: a web page of another origin, a DNS-rebinding
// page posing under a foreign Host, a page of another site that sends no
// Origin at all, or a program of another user on the machine, is refused on
// every route before any handler runs. And what the service puts in the
// shared temporary directory is private to the user.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "registry/cancel_registry.hpp"
#include "registry/download_registry.hpp"
#include "registry/task_registry.hpp"
#include "reliability/reliability_support.hpp"
#include "support/spawn.hpp"

namespace korvella::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* FOREIGN_ORIGIN = "https://evil.example";
constexpr const char* FOREIGN_HOST = "evil.example:18080";
constexpr const char* APP_ORIGIN = "korvella://localhost";
constexpr const char* ORIGIN_REFUSED = R"({"detail":"Origin not allowed."})";
constexpr const char* HOST_REFUSED = R"({"detail":"Host not allowed."})";

struct RouteCall {
  std::string name;
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  unsigned allowed_status;  // the answer to the same call from the page
};

std::string form_type() {
  return std::string("multipart/form-data; boundary=") + test::TEST_BOUNDARY;
}

// What a refusal must look like: the error body, and nothing that would let
// a browser hand the answer (or a preflight's permission) to the page.
void expect_refused(const HttpResponse& r, const char* body, const std::string& what) {
  EXPECT_EQ(r.status, 403u) << what;
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
  for (const auto& [name, value] : r.headers)
    EXPECT_FALSE(name.starts_with("access-control-allow") ||
                 name.starts_with("access-control-expose"))
        << what << ": " << name << ": " << value;
}

Headers with_type(Headers headers, const RouteCall& call) {
  if (!call.content_type.empty()) headers.emplace_back("Content-Type", call.content_type);
  return headers;
}

// A result staged the way a job stages one.
std::string stage_result() {
  const fs::path source = service().temp_dir / "result-to-stage.mp3";
  std::ofstream(source) << "staged bytes";
  auto id = registry::DOWNLOADS().stage_download(source, "converted.mp3");
  if (!id) throw std::runtime_error("staging failed");
  return *id;
}

// The ten routes, each called as the page calls it, with what the calls
// would change: the order is the one in which the page's own calls can all
// succeed (the save takes the result).
struct TenRoutes {
  std::string task_id;
  std::string download_id;
  fs::path destination;
  std::vector<RouteCall> calls;
};

TenRoutes ten_routes() {
  TenRoutes t;
  t.task_id = registry::TASKS().create_task();
  t.download_id = stage_result();
  t.destination = make_dir("saved") / "song.mp3";
  const std::string save_body =
      nlohmann::json{{"downloadId", t.download_id}, {"path", t.destination.string()}}.dump();
  const std::string wav = tone_wav(1.0);
  const std::string url = "https://www.youtube.com/watch?v=okVideo0001";
  t.calls = {
      {"health", "GET", "/health", "", "", 200},
      {"convert", "POST", "/convert", form_type(), test::multipart_body(convert_parts(wav, "mp3")),
       200},
      {"download", "GET", "/download/" + t.download_id, "", "", 200},
      {"progress", "GET", "/progress/" + t.task_id, "", "", 200},
      {"youtube info", "GET", "/youtube/info?" + youtube_query("okVideo0001"), "", "", 200},
      {"youtube formats", "GET", "/youtube/formats?" + youtube_query("okVideo0001"), "", "", 200},
      {"youtube convert", "POST", "/youtube/convert", form_type(),
       test::multipart_body({{"url", url, std::nullopt, std::nullopt},
                             {"format", "mp3", std::nullopt, std::nullopt}}),
       200},
      {"youtube download-video", "POST", "/youtube/download-video", form_type(),
       test::multipart_body({{"url", url, std::nullopt, std::nullopt}}), 200},
      {"abort", "POST", "/abort/" + t.task_id, "", "", 200},
      {"save", "POST", "/save", "application/json", save_body, 200},
  };
  EXPECT_EQ(t.calls.size(), 10u);
  return t;
}

// Nothing ran: no tool, no task, no upload kept, no cancel, no save.
void expect_nothing_ran(const TenRoutes& t) {
  const Service& s = service();
  EXPECT_EQ(line_count(s.ytdlp_log), 0u);
  EXPECT_EQ(line_count(s.ffmpeg_log), 0u);
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(leftovers(s.temp_dir), std::vector<std::string>{});
  EXPECT_FALSE(registry::CANCELLED_TASKS().is_cancelled(t.task_id));
  EXPECT_FALSE(fs::exists(t.destination));
  ASSERT_TRUE(registry::DOWNLOADS().get_download(t.download_id)) << "the staged result was taken";
  EXPECT_TRUE(fs::exists(*registry::DOWNLOADS().get_download(t.download_id)));
}

// Each call had its effect.
void expect_all_ran(const TenRoutes& t) {
  const Service& s = service();
  EXPECT_GT(line_count(s.ytdlp_log), 0u);
  EXPECT_GT(line_count(s.ffmpeg_log), 0u);
  EXPECT_TRUE(registry::CANCELLED_TASKS().is_cancelled(t.task_id));
  EXPECT_TRUE(fs::exists(t.destination));
}

TEST(ForeignCallers, AreRefusedOnEveryRouteAndNoHandlerRuns) {
  const Service& s = service();
  const TenRoutes t = ten_routes();
  for (const RouteCall& call : t.calls) {
    const std::string what = call.method + " " + call.target + " (" + call.name + ")";
    expect_refused(http_request(s.port, call.method, call.target,
                                with_type({{"Origin", FOREIGN_ORIGIN}}, call), call.body),
                   ORIGIN_REFUSED, what + " from a foreign origin");
    expect_refused(http_request(s.port, call.method, call.target,
                                with_type({{"Host", FOREIGN_HOST}}, call), call.body),
                   HOST_REFUSED, what + " under a foreign host");
    // A rebinding page's request is same-origin to the browser: its Origin
    // (when sent at all) names the foreign host too.
    expect_refused(
        http_request(
            s.port, call.method, call.target,
            with_type({{"Host", FOREIGN_HOST}, {"Origin", "http://evil.example:18080"}}, call),
            call.body),
        HOST_REFUSED, what + " under a foreign host and origin");
    // An <img>, <script> or form of another site's page: no Origin on a GET.
    expect_refused(http_request(s.port, call.method, call.target,
                                with_type({{"Sec-Fetch-Site", "cross-site"},
                                           {"Sec-Fetch-Mode", "no-cors"},
                                           {"Sec-Fetch-Dest", "image"}},
                                          call),
                                call.body),
                   ORIGIN_REFUSED, what + " from another site without Origin");
    const Headers preflight{{"Origin", FOREIGN_ORIGIN},
                            {"Access-Control-Request-Method", call.method},
                            {"Access-Control-Request-Headers", "content-type"}};
    expect_refused(http_request(s.port, "OPTIONS", call.target, preflight), ORIGIN_REFUSED,
                   "preflight of " + what + " from a foreign origin");
    expect_refused(http_request(s.port, "OPTIONS", call.target,
                                {{"Host", FOREIGN_HOST},
                                 {"Origin", APP_ORIGIN},
                                 {"Access-Control-Request-Method", call.method}}),
                   HOST_REFUSED, "preflight of " + what + " under a foreign host");
  }
  expect_nothing_ran(t);

  // The same calls from the page are served: the refusals above were about
  // the caller, not about the calls.
  for (const RouteCall& call : t.calls) {
    const auto preflight =
        http_request(s.port, "OPTIONS", call.target,
                     {{"Origin", APP_ORIGIN}, {"Access-Control-Request-Method", call.method}});
    EXPECT_EQ(preflight.status, 200u) << call.name;
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*") << call.name;
    const auto r = http_request(s.port, call.method, call.target,
                                with_type({{"Origin", APP_ORIGIN},
                                           {"Sec-Fetch-Site", "cross-site"},
                                           {"Sec-Fetch-Mode", "cors"},
                                           {"Sec-Fetch-Dest", "empty"}},
                                          call),
                                call.body);
    EXPECT_EQ(r.status, call.allowed_status) << call.name << ": " << r.body;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << call.name;
  }
  expect_all_ran(t);
}

// What the browser says about a request's source. A request from another
// site's page without an allowed Origin is refused unless the user follows
// a link to the service (a top-level navigation).
TEST(ForeignCallers, FetchMetadataTable) {
  const Service& s = service();
  struct Case {
    const char* name;
    Headers headers;
    bool served;
  };
  const std::vector<Case> cases{
      {"cross-site image",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "image"}},
       false},
      {"same-site script",
       {{"Sec-Fetch-Site", "same-site"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "script"}},
       false},
      {"cross-site frame",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "iframe"}},
       false},
      {"cross-site navigation without a destination",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       false},
      {"cross-site, nothing else", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"cross-site navigation",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}},
       true},
      {"same-site navigation",
       {{"Sec-Fetch-Site", "same-site"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}},
       true},
      {"the app page's fetch",
       {{"Origin", APP_ORIGIN},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"}},
       true},
      // Another local account may serve a page on any loopback port.
      {"a loopback page's fetch",
       {{"Origin", "http://localhost:5173"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"}},
       false},
      {"a same-site loopback page's fetch",
       {{"Origin", "http://127.0.0.1:4173"},
        {"Sec-Fetch-Site", "same-site"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"}},
       false},
      {"same-origin",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
       true},
      {"typed into the address bar",
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"no fetch metadata (curl, scripts)", {}, true},
  };
  // The handler's own answer shows that it ran; every route is judged alike
  // (the every-route test above shows that a refused one starts nothing).
  const std::string task_not_found = R"({"detail":"Task not found or expired."})";
  for (const Case& c : cases) {
    const auto r = http_request(s.port, "GET", "/progress/no-such-task", c.headers);
    if (c.served) {
      EXPECT_EQ(r.status, 404u) << c.name;
      EXPECT_EQ(r.body, task_not_found) << c.name;
      EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.name;
    } else {
      expect_refused(r, ORIGIN_REFUSED, c.name);
    }
  }
}

// curl's answer to one call (status 0 when there was none).
HttpResponse curl(std::uint16_t port, const RouteCall& call, bool as_nobody) {
  std::vector<std::string> args;
  if (as_nobody)
    args = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  args.insert(args.end(),
              {"/usr/bin/curl", "-s", "-i", "-m", "60", "-X", call.method, "-H", "Expect:"});
  if (!call.content_type.empty())
    args.insert(args.end(), {"-H", "Content-Type: " + call.content_type});
  if (!call.body.empty()) args.insert(args.end(), {"--data-binary", "@-"});
  args.push_back("http://127.0.0.1:" + std::to_string(port) + call.target);

  auto child = test::spawn_child({.argv = std::move(args), .pipe_input = true});
  if (!child) {
    ADD_FAILURE() << "cannot start curl: " << child.error().message();
    return {};
  }
  std::thread feed([input = std::move(child->input), &body = call.body]() mutable {
    for (std::size_t at = 0; at < body.size();) {
      const ssize_t n = ::write(input.get(), body.data() + at, body.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    input.reset();
  });
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(child->output.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  child->output.reset();
  feed.join();
  ::waitpid(child->pid, nullptr, 0);

  // The service writes its header names in lower case.
  HttpResponse r;
  const auto head_end = out.find("\r\n\r\n");
  if (!out.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return r;
  r.status = static_cast<unsigned>(std::stoul(out.substr(9, 3)));
  std::size_t at = out.find("\r\n") + 2;
  while (at < head_end) {
    const auto line_end = out.find("\r\n", at);
    const std::string line = out.substr(at, line_end - at);
    const auto colon = line.find(": ");
    if (colon != std::string::npos)
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = line_end + 2;
  }
  r.body = out.substr(head_end + 4);
  return r;
}

// Another account on the machine reaches the port like anyone, but its
// programs are not the user's: refused whatever they send.
TEST(OtherUsers, AreRefusedOnEveryRouteAndNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user (setpriv --reuid 65534) needs root";
  if (::geteuid() == 65534) GTEST_SKIP() << "the tests run as nobody";
  const Service& s = service();
  const TenRoutes t = ten_routes();
  for (const RouteCall& call : t.calls) {
    const auto r = curl(s.port, call, true);
    EXPECT_EQ(r.status, 403u) << call.name;
    EXPECT_EQ(r.body, R"({"detail":"Caller not allowed."})") << call.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << call.name;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << call.name;
    EXPECT_EQ(r.header("connection"), "close") << call.name;
  }
  // Nor does a preflight, or what is no request at all, get further.
  RouteCall preflight{"preflight", "OPTIONS", "/save", "", "", 0};
  EXPECT_EQ(curl(s.port, preflight, true).status, 403u);
  expect_nothing_ran(t);

  // The user's own curl, without Origin or anything else, is served.
  for (const RouteCall& call : t.calls) {
    const auto r = curl(s.port, call, false);
    EXPECT_EQ(r.status, call.allowed_status) << call.name << ": " << r.body;
  }
  expect_all_ran(t);
}

TEST(ForeignCallers, LookAlikeOriginsAndHostsAreRefusedToo) {
  const Service& s = service();
  struct Variant {
    const char* header;
    const char* value;
    const char* body;
  };
  const Variant variants[] = {
      {"Origin", "null", ORIGIN_REFUSED},  // sandboxed frames, file: pages
      {"Origin", "", ORIGIN_REFUSED},
      {"Origin", "HTTPS://EVIL.EXAMPLE", ORIGIN_REFUSED},
      {"Origin", "http://127.0.0.1.evil.example", ORIGIN_REFUSED},
      {"Origin", "http://localhost.evil.example:18080", ORIGIN_REFUSED},
      {"Origin", "http://127.0.0.1:18080@evil.example", ORIGIN_REFUSED},
      {"Origin", "korvella://localhost.evil.example", ORIGIN_REFUSED},
      {"Origin", "korvella://evil.example", ORIGIN_REFUSED},
      // Loopback pages: another account on the machine can serve them.
      {"Origin", "http://127.0.0.1:18080", ORIGIN_REFUSED},
      {"Origin", "http://127.0.0.1:8000", ORIGIN_REFUSED},
      {"Origin", "http://localhost:3000", ORIGIN_REFUSED},
      {"Origin", "https://localhost", ORIGIN_REFUSED},
      {"Origin", "http://[::1]:18080", ORIGIN_REFUSED},
      {"Host", "", HOST_REFUSED},
      {"Host", "EVIL.example:18080", HOST_REFUSED},
      {"Host", "127.0.0.1.evil.example:18080", HOST_REFUSED},
      {"Host", "localhost.evil.example", HOST_REFUSED},
      {"Host", "127.0.0.1:18080@evil.example", HOST_REFUSED},
      {"Host", "2130706433.evil.example", HOST_REFUSED},
  };
  int n = 0;
  for (const Variant& v : variants) {
    const std::string id = "look-alike-" + std::to_string(n++);
    const auto r = http_request(s.port, "POST", "/abort/" + id, {{v.header, v.value}});
    expect_refused(r, v.body, std::string(v.header) + ": " + v.value);
    EXPECT_FALSE(registry::CANCELLED_TASKS().is_cancelled(id)) << v.header << ": " << v.value;
  }
  // The page is not refused.
  const std::string id = "allowed-" + std::to_string(n);
  EXPECT_EQ(http_request(s.port, "POST", "/abort/" + id, {{"Origin", APP_ORIGIN}}).status, 200u);
  EXPECT_TRUE(registry::CANCELLED_TASKS().is_cancelled(id));
}

// No permission bits for group or others; for directories exactly 0700.
::testing::AssertionResult is_private(const fs::path& p, bool directory) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << p << " is missing";
  if (directory != S_ISDIR(st.st_mode))
    return ::testing::AssertionFailure()
           << p << (directory ? " is not a directory" : " is not a file");
  if (st.st_uid != ::geteuid())
    return ::testing::AssertionFailure() << p << " belongs to uid " << st.st_uid;
  const unsigned mode = st.st_mode & 07777;
  if (directory ? mode != 0700 : (mode & 077) != 0) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return ::testing::AssertionFailure() << p << " has mode " << text;
  }
  return ::testing::AssertionSuccess();
}

// A job's or an upload's entry in `dir` ("korvella-" alone: a working
// directory, not a spool file).
std::optional<fs::path> entry_with_prefix(const fs::path& dir, const std::string& prefix) {
  for (const auto& name : leftovers(dir)) {
    if (prefix == "korvella-" && name.starts_with("korvella-upload-")) continue;
    if (name.starts_with(prefix)) return dir / name;
  }
  return std::nullopt;
}

TEST(TempFiles, UploadsAndWorkingDirectoriesArePrivateToTheUser) {
  // The usual umask lets others read what is created without a mode.
  ::umask(022);
  const Service& s = service();
  const std::string body = test::multipart_body(convert_parts(tone_wav(120.0), "mp3"));
  Connection c(s.port);
  ASSERT_TRUE(c.send("POST /convert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + form_type() +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // Half the upload: the spool file exists and is being written.
  ASSERT_TRUE(c.send(std::string_view(body).substr(0, body.size() / 2)));
  std::optional<fs::path> spool;
  ASSERT_TRUE(eventually(
      [&] { return (spool = entry_with_prefix(s.temp_dir, "korvella-upload-")).has_value(); },
      GIVE_UP));
  EXPECT_TRUE(is_private(*spool, false));
  ASSERT_TRUE(c.send(std::string_view(body).substr(body.size() / 2)));
  const auto r = c.read_reply();
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string task_id = nlohmann::json::parse(r.body).at("taskId");

  // Held still while it converts: the working directory and its input.
  std::optional<Child> ffmpeg;
  ASSERT_TRUE(eventually([&] { return (ffmpeg = conversion_child()).has_value(); }, GIVE_UP, 2ms));
  ASSERT_EQ(::kill(ffmpeg->pid, SIGSTOP), 0);
  const auto work_dir = entry_with_prefix(s.temp_dir, "korvella-");
  EXPECT_TRUE(work_dir.has_value());
  if (work_dir) {
    EXPECT_TRUE(is_private(*work_dir, true));
    EXPECT_TRUE(is_private(*work_dir / "input_file", false));
  }
  ASSERT_EQ(::kill(ffmpeg->pid, SIGCONT), 0);

  EXPECT_EQ(text_of(follow(s.port, task_id), "status"), "done");

  // The YouTube jobs' working directories, while yt-dlp hangs in them.
  for (const auto& [target, prefix, fields] :
       std::vector<std::tuple<std::string, std::string, std::vector<test::FormPart>>>{
           {"/youtube/convert",
            "ytaudio-",
            {{"url", "https://youtu.be/hangVideo01", std::nullopt, std::nullopt},
             {"format", "mp3", std::nullopt, std::nullopt}}},
           {"/youtube/download-video",
            "ytvideo-",
            {{"url", "https://youtu.be/hangVideo02", std::nullopt, std::nullopt}}}}) {
    const auto started = post_form(s.port, target, fields);
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string id = nlohmann::json::parse(started.body).at("taskId");
    std::optional<fs::path> dir;
    EXPECT_TRUE(eventually(
        [&] { return (dir = entry_with_prefix(s.temp_dir, prefix)).has_value(); }, GIVE_UP))
        << target;
    if (dir) {
      EXPECT_TRUE(is_private(*dir, true)) << target;
    }
    EXPECT_EQ(http_request(s.port, "POST", "/abort/" + id).status, 200u);
    EXPECT_EQ(text_of(follow(s.port, id), "status"), "error") << target;
  }
  EXPECT_EQ(leftovers(s.temp_dir), std::vector<std::string>{});
}

TEST(TempFiles, StagedResultsArePrivateToTheUser) {
  ::umask(022);
  const Service& s = service();
  for (const auto& [target, fields] :
       std::vector<std::pair<std::string, std::vector<test::FormPart>>>{
           {"/convert", convert_parts(tone_wav(1.0), "mp3")},
           {"/youtube/convert",
            {{"url", "https://youtu.be/okVideo0001", std::nullopt, std::nullopt},
             {"format", "ogg", std::nullopt, std::nullopt}}},
           {"/youtube/download-video",
            {{"url", "https://youtu.be/okVideo0002", std::nullopt, std::nullopt}}}}) {
    const auto started = post_form(s.port, target, fields);
    ASSERT_EQ(started.status, 200u) << started.body;
    const auto report = follow(s.port, nlohmann::json::parse(started.body).at("taskId"));
    ASSERT_EQ(text_of(report, "status"), "done") << target << ": " << report.dump();
    const auto staged = registry::DOWNLOADS().get_download(text_of(report, "downloadId"));
    ASSERT_TRUE(staged) << target;
    EXPECT_TRUE(is_private(s.temp_dir / "korvella-downloads", true)) << target;
    EXPECT_TRUE(is_private(staged->parent_path(), true)) << target;
    // Whatever mode the tool gave its output, the staged copy is ours alone.
    EXPECT_TRUE(is_private(*staged, false)) << target;
  }
}

// Another account that may write into the folder the user saves to swaps
// each file that lands there for a link to a file of the user's, in the
// hope that the service then changes that file's mode.
class LinkSwapper {
 public:
  LinkSwapper(fs::path dir, fs::path target) : dir_(std::move(dir)), target_(std::move(target)) {
    watch_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch_ || ::inotify_add_watch(watch_.get(), dir_.c_str(), IN_MOVED_TO | IN_CREATE) < 0)
      throw std::runtime_error("inotify failed");
    thread_ = std::thread([this] { run(); });
  }
  ~LinkSwapper() {
    stop_ = true;
    thread_.join();
  }
  // Names swapped for a link so far.
  std::set<std::string> swapped() {
    std::lock_guard lock(mutex_);
    return swapped_;
  }

 private:
  void run() {
    alignas(inotify_event) char events[8192];
    int serial = 0;
    while (!stop_) {
      pollfd pfd{watch_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) != 1) continue;
      const ssize_t n = ::read(watch_.get(), events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len ? e->name : "";
        if (!name.starts_with("song-")) continue;
        const fs::path link = dir_ / (".swap-" + std::to_string(++serial));
        if (::symlink(target_.c_str(), link.c_str()) != 0) continue;
        if (::rename(link.c_str(), (dir_ / name).c_str()) != 0) {
          ::unlink(link.c_str());
          continue;
        }
        std::lock_guard lock(mutex_);
        swapped_.insert(name);
      }
    }
  }

  fs::path dir_, target_;
  platform::UniqueFd watch_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> swapped_;
  std::thread thread_;
};

TEST(SharedFolders, SavingChangesTheModeOfNoOtherFile) {
  ::umask(022);
  const Service& s = service();
  const fs::path key = make_dir("own") / "key";
  std::ofstream(key) << "secret";

  std::vector<fs::path> folders = {make_dir("shared")};
  // On another file system the save copies into the folder.
  struct stat here {
  }, there{};
  std::string shm = "/dev/shm/korvella-shared-XXXXXX";
  if (::stat(s.temp_dir.c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
      here.st_dev != there.st_dev && ::mkdtemp(shm.data()))
    folders.push_back(shm);

  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    ::chmod(folder.c_str(), 0777);
    ::chmod(key.c_str(), 0600);
    LinkSwapper swapper(folder, key);
    for (int i = 0; i < 20; ++i) {
      const std::string name = "song-" + std::to_string(i) + ".mp3";
      const std::string body =
          nlohmann::json{{"downloadId", stage_result()}, {"path", (folder / name).string()}}.dump();
      const auto r =
          http_request(s.port, "POST", "/save", {{"Content-Type", "application/json"}}, body);
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_TRUE(eventually([&] { return swapper.swapped().count(name) == 1; }, 10s)) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  std::string contents;
  std::getline(std::ifstream(key), contents);
  EXPECT_EQ(contents, "secret");
  if (folders.size() > 1) fs::remove_all(folders.back());
}

// GET /health by curl from an IPv6 socket connected to ::ffff:127.0.0.1: the
// status and body (status 0 when there was no answer). The Host is the one
// the page sends, so that only the caller check decides.
std::pair<unsigned, std::string> mapped_health(std::uint16_t port, bool as_nobody) {
  std::vector<std::string> args;
  if (as_nobody)
    args = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  const std::string port_text = std::to_string(port);
  args.insert(args.end(),
              {"/usr/bin/curl", "-s", "-m", "30", "-H", "Host: 127.0.0.1:" + port_text, "-w",
               "\n%{http_code}", "http://[::ffff:127.0.0.1]:" + port_text + "/health"});
  auto child = test::spawn_child({.argv = std::move(args)});
  if (!child) {
    ADD_FAILURE() << "cannot start curl: " << child.error().message();
    return {};
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->output.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::waitpid(child->pid, nullptr, 0);
  const auto last = out.rfind('\n');
  if (last == std::string::npos) return {};
  return {static_cast<unsigned>(std::stoul("0" + out.substr(last + 1))), out.substr(0, last)};
}

TEST(OtherUsers, AreToldApartAlsoOnAnIpv6SocketToTheMappedAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user (setpriv --reuid 65534) needs root";
  if (::geteuid() == 65534) GTEST_SKIP() << "the tests run as nobody";
  const platform::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) GTEST_SKIP() << "no IPv6 sockets here";
  const Service& s = service();
  EXPECT_EQ(mapped_health(s.port, false), std::make_pair(200u, std::string(R"({"status":"ok"})")));
  EXPECT_EQ(mapped_health(s.port, true),
            std::make_pair(403u, std::string(R"({"detail":"Caller not allowed."})")));
}

}  // namespace
}  // namespace korvella::test

// Task registry, cancellation set, the guarded-map helper and ids.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "registry/cancel_registry.hpp"
#include "registry/guarded.hpp"
#include "registry/ids.hpp"
#include "registry/private_tmpdir.hpp"
#include "registry/registry_clock.hpp"
#include "registry/task_registry.hpp"

namespace korvella::registry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when told to.
struct ManualClock {
  // Held through a shared_ptr so every closure from fn() reads the same time point and sees each
  // advance(); it starts at a fixed point 1000 hours after the clock's epoch.
  std::shared_ptr<Clock::time_point> now =
      std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
  RegistryClock fn() const {
    // Captures the pointer by copy, so the closure keeps the time point alive on its own and
    // follows later advances.
    return [now = now] { return *now; };
  }
  void advance(Clock::duration d) { *now += d; }
};

// Accepts only the canonical 36-character form: hyphens at indexes 8, 13, 18 and 23, lowercase hex
// elsewhere, '4' at index 14 and one of 8, 9, a, b at index 19.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Eight threads draw 500 ids each; a set of exactly 4000 shows that no two draws matched.
TEST(Ids, AreLowerCaseHyphenatedVersion4AndDistinctAcrossThreads) {
  std::mutex m;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string id = new_uuid_v4();
        // std::set is not safe for concurrent insertion, so the check and the insert both run
        // under the mutex.
        std::lock_guard lock(m);
        EXPECT_TRUE(is_uuid_v4(id)) << id;
        seen.insert(std::move(id));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8u * 500u);
}

// with() hands back the callback's result in an optional; once a callback throws, the exception
// reaches the caller and the guard stays broken, running no callback again.
TEST(Guarded, AnExceptionUnderTheLockBreaksItForGood) {
  Guarded<std::vector<int>> g;
  EXPECT_EQ(g.with([](auto& v) {
    v.push_back(1);
    return v.size();
  }),
            std::optional<std::size_t>(1));
  EXPECT_THROW(g.with([](auto& v) {
    v.push_back(2);
    throw std::length_error("boom");
  }),
               std::length_error);
  EXPECT_TRUE(g.broken());
  bool ran = false;
  // A callback that returns nothing gives a result that tests false once the guard is broken.
  EXPECT_FALSE(g.with([&](auto&) { ran = true; }));
  EXPECT_EQ(g.with([&](auto& v) {
    ran = true;
    return v.size();
  }),
            std::nullopt);
  EXPECT_FALSE(ran);
}

// clock is declared before tasks, so it is built first and clock.fn() is valid when the registry
// is constructed.
class TaskRegistryTest : public ::testing::Test {
 protected:
  ManualClock clock;
  TaskRegistry tasks{clock.fn()};
};

TEST_F(TaskRegistryTest, NewTaskIsRunningDownloadAtZero) {
  const Clock::time_point created = *clock.now;
  const std::string id = tasks.create_task();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  const auto r = tasks.find_task(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->progress, 0);
  EXPECT_EQ(r->status, TaskStatus::Running);
  EXPECT_EQ(r->phase, "download");
  // A single check over the ORed optionals fails if any one of them is set.
  EXPECT_FALSE(r->speed || r->downloaded || r->total || r->eta || r->download_id || r->error);
  // The lifetime is one hour from the clock's reading at creation.
  EXPECT_EQ(r->expires_at, created + 3600s);
}

// Each case starts from a fresh task: progress is the largest value seen, capped at 100. For
// example, {100, 99, 0} stays at 100 and {30, 50} ends at 50.
TEST_F(TaskRegistryTest, ProgressOnlyGrowsAndCapsAt100) {
  struct Case {
    std::vector<std::uint8_t> updates;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {{}, 0},        {{0}, 0},       {{150}, 100},        {{255}, 100},
      {{50, 30}, 50}, {{30, 50}, 50}, {{100, 99, 0}, 100},
  };
  for (const Case& c : cases) {
    const std::string id = tasks.create_task();
    for (auto p : c.updates) tasks.update_progress(id, p);
    EXPECT_EQ(tasks.find_task(id)->progress, c.expected)
        << "after " << c.updates.size() << " updates";
  }
}

// fail_task sets status and error only, and complete_task sets status, progress 100 and
// download_id only; whichever ending call comes last decides the status.
TEST_F(TaskRegistryTest, CompleteAndFailKeepWhatTheyDoNotSetAndTheLaterCallWins) {
  const std::string id = tasks.create_task();
  tasks.update_progress(id, 37);
  tasks.set_stage(id, "convert", "1MiB/s", "2MiB", "8MiB", "00:05");
  tasks.fail_task(id, "Conversion failed.");
  auto r = tasks.find_task(id);
  EXPECT_EQ(r->status, TaskStatus::Error);
  EXPECT_EQ(r->progress, 37);
  EXPECT_EQ(r->error, "Conversion failed.");
  EXPECT_EQ(r->download_id, std::nullopt);

  tasks.complete_task(id, "dl-1");
  r = tasks.find_task(id);
  EXPECT_EQ(r->status, TaskStatus::Done);
  EXPECT_EQ(r->progress, 100);
  EXPECT_EQ(r->download_id, "dl-1");
  // Completing does not erase the earlier error text.
  EXPECT_EQ(r->error, "Conversion failed.");
  EXPECT_EQ(r->phase, "convert");
  EXPECT_EQ(r->speed, "1MiB/s");
  EXPECT_EQ(r->eta, "00:05");

  tasks.fail_task(id, "second");
  r = tasks.find_task(id);
  EXPECT_EQ(r->status, TaskStatus::Error);
  EXPECT_EQ(r->progress, 100);
  EXPECT_EQ(r->download_id, "dl-1");
  EXPECT_EQ(r->error, "second");
}

// set_stage overwrites the phase and all four texts, with nullopt clearing a text, and leaves
// status, progress and download_id alone even after Done.
TEST_F(TaskRegistryTest, SetStageReplacesAndClearsTextsOnAnyStatus) {
  const std::string id = tasks.create_task();
  tasks.set_stage(id, "download", "1MiB/s", "2MiB", "8MiB", "00:05");
  tasks.complete_task(id, "dl");
  tasks.set_stage(id, "convert", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const auto r = tasks.find_task(id);
  EXPECT_EQ(r->phase, "convert");
  EXPECT_FALSE(r->speed || r->downloaded || r->total || r->eta);
  EXPECT_EQ(r->status, TaskStatus::Done);
  EXPECT_EQ(r->progress, 100);
  EXPECT_EQ(r->download_id, "dl");
}

// Updates to an id the registry never made are dropped without adding a record.
TEST_F(TaskRegistryTest, OperationsOnAnUnknownIdCreateNothing) {
  const std::string known = tasks.create_task();
  const std::string unknown = new_uuid_v4();
  tasks.update_progress(unknown, 10);
  tasks.set_stage(unknown, "convert", "x", "x", "x", "x");
  tasks.complete_task(unknown, "dl");
  tasks.fail_task(unknown, "no");
  EXPECT_FALSE(tasks.find_task(unknown));
  // Ids are compared byte for byte.
  std::string upper = known;
  // toupper takes the char as unsigned char, since a negative value other than EOF is undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(tasks.find_task(upper));
  EXPECT_FALSE(tasks.find_task(" " + known));
  EXPECT_EQ(tasks.find_task(known)->progress, 0);
}

// The boundary is inclusive: a record is kept one nanosecond before its lifetime ends and removed
// exactly at it, whether it is running or done.
TEST_F(TaskRegistryTest, RecordsExpireExactlyAtTheirLifetimeWhateverTheStatus) {
  const std::string running = tasks.create_task();
  const std::string done = tasks.create_task();
  tasks.complete_task(done, "dl");
  clock.advance(3600s - 1ns);
  tasks.purge_expired_tasks();
  EXPECT_TRUE(tasks.find_task(running));
  EXPECT_TRUE(tasks.find_task(done));
  clock.advance(1ns);
  tasks.purge_expired_tasks();
  EXPECT_FALSE(tasks.find_task(running));
  EXPECT_FALSE(tasks.find_task(done));
  // Late updates of an expired task bring nothing back.
  tasks.complete_task(running, "dl");
  tasks.update_progress(running, 50);
  EXPECT_FALSE(tasks.find_task(running));
}

// After the full lifetime the old record is still found until create_task runs and purges it.
TEST_F(TaskRegistryTest, CreatingATaskPurgesExpiredOnes) {
  const std::string old_id = tasks.create_task();
  clock.advance(3600s);
  // find alone does not purge; create does.
  EXPECT_TRUE(tasks.find_task(old_id));
  const std::string fresh = tasks.create_task();
  EXPECT_FALSE(tasks.find_task(old_id));
  EXPECT_TRUE(tasks.find_task(fresh));
}

// The second constructor argument runs with the id each time a task ends. It sees the status from
// before the change (Running at completion, Done at the later failure), and it can call find_task
// because the registry does not hold its lock while the callback runs.
TEST(TaskRegistryEnd, TheCancelMarkIsClearedBeforeTheRecordChangesAndWithoutTheLock) {
  std::vector<TaskStatus> seen_at_clear;
  // Set after construction, because the callback refers to the registry that it is passed to.
  TaskRegistry* self = nullptr;
  TaskRegistry tasks(registry_now, [&](std::string_view id) {
    // Would deadlock if the registry's lock were held here.
    seen_at_clear.push_back(self->find_task(id)->status);
  });
  self = &tasks;
  const std::string id = tasks.create_task();
  tasks.complete_task(id, "dl");
  tasks.fail_task(id, "x");
  EXPECT_EQ(seen_at_clear, (std::vector{TaskStatus::Running, TaskStatus::Done}));
}

// Once broken, the registry still returns a fresh, well-formed id from create_task, but it stores
// nothing; lookups find nothing, and updates and purges just return.
TEST_F(TaskRegistryTest, ABrokenRegistryStillDrawsIdsButKeepsAndFindsNothing) {
  const std::string before = tasks.create_task();
  tasks.break_for_testing();
  EXPECT_TRUE(tasks.broken());
  EXPECT_FALSE(tasks.find_task(before));
  const std::string after = tasks.create_task();
  EXPECT_TRUE(is_uuid_v4(after));
  EXPECT_NE(after, before);
  tasks.update_progress(after, 10);
  tasks.complete_task(after, "dl");
  tasks.purge_expired_tasks();
  EXPECT_FALSE(tasks.find_task(after));
}

// Repeated requests for one id leave one mark, and ids match case-sensitively. Clearing an id that
// was never requested is harmless. Once broken, the registry reports nothing as cancelled and
// records no new requests.
TEST(CancelRegistry, RequestsAreKeptPerIdUntilCleared) {
  CancelRegistry cancels;
  cancels.request_cancel("a");
  cancels.request_cancel("a");
  EXPECT_TRUE(cancels.is_cancelled("a"));
  EXPECT_FALSE(cancels.is_cancelled("A"));
  EXPECT_FALSE(cancels.is_cancelled("b"));
  cancels.clear_cancel("a");
  EXPECT_FALSE(cancels.is_cancelled("a"));
  cancels.clear_cancel("never-requested");
  cancels.request_cancel("a");
  cancels.break_for_testing();
  EXPECT_FALSE(cancels.is_cancelled("a"));
  cancels.request_cancel("c");
  EXPECT_FALSE(cancels.is_cancelled("c"));
}

// Through the process-wide registries, ending a task by either call clears its cancel mark. A
// request made after the end stays and does not change the status, and a request for an id that
// TASKS() never made is kept.
TEST(ProcessRegistries, EndingATaskClearsItsCancelRequestButALaterRequestStays) {
  const std::string ended_ok = TASKS().create_task();
  const std::string ended_bad = TASKS().create_task();
  CANCELLED_TASKS().request_cancel(ended_ok);
  CANCELLED_TASKS().request_cancel(ended_bad);
  TASKS().complete_task(ended_ok, "dl");
  TASKS().fail_task(ended_bad, "failed");
  EXPECT_FALSE(CANCELLED_TASKS().is_cancelled(ended_ok));
  EXPECT_FALSE(CANCELLED_TASKS().is_cancelled(ended_bad));

  CANCELLED_TASKS().request_cancel(ended_ok);
  EXPECT_TRUE(CANCELLED_TASKS().is_cancelled(ended_ok));
  EXPECT_EQ(TASKS().find_task(ended_ok)->status, TaskStatus::Done);

  const std::string nobody = new_uuid_v4();
  CANCELLED_TASKS().request_cancel(nobody);
  EXPECT_TRUE(CANCELLED_TASKS().is_cancelled(nobody));
  EXPECT_FALSE(TASKS().find_task(nobody));
}

// The process-wide clock moves without sleeping: at 3595 s the record is kept, and at 3600 s it is
// purged. The advance stays in effect for later tests in the process.
TEST(ProcessRegistries, TheProcessClockMovesWithoutSleeping) {
  const std::string id = TASKS().create_task();
  advance_registry_clock_for_testing(3600s - 5s);
  TASKS().purge_expired_tasks();
  EXPECT_TRUE(TASKS().find_task(id));
  advance_registry_clock_for_testing(5s);
  TASKS().purge_expired_tasks();
  EXPECT_FALSE(TASKS().find_task(id));
}

TEST(ProcessRegistries, TheTwoRegistriesBreakIndependently) {
  // Runs through test::run_in_child because the registries broken here are the process-wide ones
  // that other tests use.
  test::run_in_child([] {
    const std::string id = TASKS().create_task();
    CANCELLED_TASKS().request_cancel(id);
    TASKS().break_for_testing();
    EXPECT_FALSE(TASKS().find_task(id));
    EXPECT_TRUE(CANCELLED_TASKS().is_cancelled(id));
    // The cancel request is still cleared although the record cannot change.
    TASKS().complete_task(id, "dl");
    EXPECT_FALSE(CANCELLED_TASKS().is_cancelled(id));
    EXPECT_TRUE(is_uuid_v4(TASKS().create_task()));

    CANCELLED_TASKS().break_for_testing();
    CANCELLED_TASKS().request_cancel(id);
    EXPECT_FALSE(CANCELLED_TASKS().is_cancelled(id));
  });
}

// Four writers send values from (i*7 + t*13) % 120, which range from 0 to 119, while a reader
// checks that each sample is never below the previous one and never above 100.
TEST(ProcessRegistries, ConcurrentUpdatesNeverLowerProgress) {
  const std::string id = TASKS().create_task();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        TASKS().update_progress(id, static_cast<std::uint8_t>((i * 7 + t * 13) % 120));
        // Stage writes are mixed in, so the progress rule is checked while other fields of the
        // same record change concurrently.
        TASKS().set_stage(id, (i % 2) ? "convert" : "download", std::to_string(i), std::nullopt,
                          std::nullopt, std::nullopt);
      }
    });
  }
  std::thread reader([&] {
    std::uint8_t last = 0;
    // stop is set only after every writer has joined, so the reader samples across the whole write
    // period.
    while (!stop.load()) {
      const auto r = TASKS().find_task(id);
      ASSERT_TRUE(r);
      EXPECT_GE(r->progress, last);
      EXPECT_LE(r->progress, 100);
      last = r->progress;
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  // Some writer reaches a value above 100; for example, i = 15 and t = 0 give 105, which caps to
  // 100.
  EXPECT_EQ(TASKS().find_task(id)->progress, 100);
}

}  // namespace
}  // namespace korvella::registry

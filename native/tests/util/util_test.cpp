/*
 * Checks the utility layer through its public calls: a lock that remembers failures, bounded
 * channels, the job runtime, named threads, secret wiping and scrubbing, and UTF-8 text handling.
 * Errors come back as result values, so the tests compare statuses and exact message texts. The
 * concurrent tests use channels both as the subject and as latches that put a job in a known state
 * before the next step. Sleeps make an interleaving likely or let a due time pass, while generous
 * timeouts keep a broken build from hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "util/bounded_channel.h"
#include "util/guarded.h"
#include "util/named_thread.h"
#include "util/result.h"
#include "util/runtime.h"
#include "util/secret.h"
#include "util/text_util.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

using namespace std::chrono_literals;
using namespace kelo::util;

// Releasing the lock normally leaves no mark; releasing it because an exception is leaving the
// scope does. The mark is a warning and not a refusal, so later takers still get the lock and the
// data.
TEST(Guarded, ExceptionWhileHeldPoisonsForEveryLaterTaker) {
  Guarded<int> guarded("settings", 1);
  {
    auto lock = guarded.lock();
    EXPECT_FALSE(lock.was_poisoned());
    *lock = 2;
  }
  EXPECT_FALSE(guarded.is_poisoned());
  try {
    auto lock = guarded.lock();
    *lock = 3;
    // The exception passes through the scope that owns the lock, so the lock's destructor runs
    // during unwinding and sets the mark.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {  // the mark is never cleared
    auto lock = guarded.lock();
    EXPECT_TRUE(lock.was_poisoned());
    EXPECT_EQ(*lock, 3) << "the data written before the failure is kept";
  }
  EXPECT_EQ(guarded.recovery_message(), "Recovering poisoned settings mutex");
}

TEST(Guarded, LockTakenDuringUnwindingIsNotPoisonedByThatUnwinding) {
  Guarded<int> guarded("x", 0);
  struct TakesLockInDestructor {
    Guarded<int>& g;
    ~TakesLockInDestructor() { *g.lock() += 1; }
  };
  try {
    // Unwinding destroys t, whose destructor takes and releases the lock while the exception is
    // already in flight. Release must therefore tell an exception that began during the hold from
    // an older one; asking just whether one is in flight would poison here.
    TakesLockInDestructor t{guarded};
    throw std::runtime_error("unrelated");
  } catch (...) {
  }
  EXPECT_FALSE(guarded.is_poisoned());
}

TEST(BoundedChannel, TimedReceiveTryAndClose) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  auto start = std::chrono::steady_clock::now();
  auto r = rx.recv_for(50ms);
  EXPECT_EQ(r.status, RecvStatus::TimedOut);
  // The bound sits 5 ms under the requested wait, to leave room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(rx.try_recv().value, 1);

  // One item (2) is still queued out of a capacity of 2, so try_send(4) finds room whichever side
  // runs first. The first receive takes the queued 2, and the second has to wait for this thread.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    tx.try_send(4);
  });
  EXPECT_EQ(rx.recv_for(5s).value, 2);
  EXPECT_EQ(rx.recv_for(5s).value, 4);
  later.join();

  tx.try_send(5);
  tx.close();
  EXPECT_EQ(tx.try_send(6), SendStatus::Disconnected);
  EXPECT_EQ(rx.recv_for(1s).value, 5) << "queued items drain after close";
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(BoundedChannel, LastSenderGoneClosesAndReceiverGoneDisconnects) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  {
    Sender<int> copy = tx;
    // Dropping the original handle leaves the copy as the last sender. The status must stay Empty
    // until the copy's scope ends, and becomes Closed just below.
    tx.reset();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty) << "a copy still sends";
  }
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Closed);

  auto [tx2, rx2] = make_bounded_channel<int>(1);
  tx2.try_send(1);
  // The single slot is already taken, so send(2) has to wait, and losing the receiver must wake
  // it. If the reset came before the send, the answer would be the same; the sleep just makes the
  // waiting case likely.
  std::thread blocked([&, &tx2 = tx2] { EXPECT_EQ(tx2.send(2), SendStatus::Disconnected); });
  std::this_thread::sleep_for(20ms);
  rx2.reset();
  blocked.join();
}

TEST(Runtime, BlockingJobResultsAndFailureText) {
  Runtime runtime;
  auto ok = runtime.spawn_blocking("Settings storage", [] { return 42; });
  // An exception inside a job does not escape the worker. It becomes the error of wait(), built
  // from the job's label and the exception's text.
  auto thrown = runtime.spawn_blocking("Settings storage",
                                       []() -> int { throw std::runtime_error("disk on fire"); });
  auto voided = runtime.spawn_blocking("History", [] {});
  EXPECT_EQ(ok.wait().value(), 42);
  auto failure = thrown.wait();
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error(), "Settings storage worker failed: disk on fire");
  EXPECT_TRUE(voided.wait().ok());
}

TEST(Runtime, JobsWaitingOnEachOtherDoNotStarve) {
  Runtime runtime(RuntimeOptions{.task_threads = 4, .blocking_threads = 16});
  auto [tx, rx] = make_bounded_channel<int>(1);
  // This job holds its thread while it waits for a value the next job sends. If the two could not
  // run at once, the receive would time out after 5 s and yield -1 instead of 7.
  auto consumer = runtime.spawn_blocking(
      "consumer", [&, rx = std::move(rx)]() mutable { return rx.recv_for(5s).value.value_or(-1); });
  auto producer = runtime.spawn_blocking("producer", [tx = tx]() mutable { tx.try_send(7); });
  EXPECT_EQ(consumer.wait().value(), 7);
  EXPECT_TRUE(producer.wait().ok());
}

TEST(Runtime, TimersFireAndCancel) {
  Runtime runtime;
  std::atomic<int> fired{0};
  const auto scheduled = std::chrono::steady_clock::now();
  auto keep = runtime.schedule_after(10ms, [&] { fired += 1; });
  // Due well after the cancel, however long this thread is kept from running in between.
  auto dropped = runtime.schedule_after(500ms, [&] { fired += 100; });
  dropped.cancel();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Waits past the moment the 500 ms timer would have been due. A cancel without effect would show
  // as 101 instead of 1.
  std::this_thread::sleep_until(scheduled + 600ms);
  EXPECT_EQ(fired.load(), 1);
}

TEST(Runtime, ShutDownLetsJobsFinishWithinTheGraceThenAbandonsTheRest) {
  // Jobs that finish within the grace period are waited for.
  {
    Runtime runtime;
    std::atomic<bool> finished{false};
    auto slow = runtime.spawn("Tray mode", [&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    // The returned list names the jobs that were still running when the grace ended, so empty
    // means that the job finished.
    EXPECT_TRUE(runtime.shut_down(10s).empty());
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(slow.wait().ok());
  }
  // A job that cannot finish is named and left running; nothing new starts any more.
  auto runtime = std::make_unique<Runtime>();
  auto [release_tx, release_rx] = make_bounded_channel<int>(1);
  auto [entered_tx, entered_rx] = make_bounded_channel<int>(1);
  std::atomic<int> later_spawn_failed{0};
  std::atomic<bool> timer_fired{false};
  // The job reaches runtime and later_spawn_failed by reference, so both must outlive it. That is
  // why latched.wait() comes before the reset at the end.
  auto latched = runtime->spawn_blocking(
      "Whisper pre-warm", [&, rx = std::move(release_rx), tx = std::move(entered_tx)]() mutable {
        tx.try_send(1);
        (void)rx.recv_for(30s);
        // Work it starts after the exit began is refused at once.
        auto nested = runtime->spawn("nested", [] {});
        if (!nested.wait().ok()) later_spawn_failed += 1;
      });
  // Shutting down before the job has started would test a queued job instead of a running one, so
  // wait for its signal first.
  ASSERT_TRUE(entered_rx.recv_for(10s).value.has_value());
  (void)runtime->schedule_after(300ms, [&] { timer_fired = true; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime->shut_down(100ms), std::vector<std::string>{"Whisper pre-warm"});
  // The job could wait up to 30 s for its release; staying under 5 s shows that shut_down gave up
  // after the grace.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A refused spawn still returns a handle, and the refusal arrives as the error of wait().
  auto refused = runtime->spawn_blocking("Settings storage", [] { return 1; });
  EXPECT_EQ(refused.wait().error(), "runtime is shutting down");
  release_tx.try_send(1);
  EXPECT_TRUE(latched.wait().ok());
  EXPECT_EQ(later_spawn_failed.load(), 1);
  // The timer was due 300 ms after scheduling, so this sleep passes its due time.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(timer_fired.load()) << "no timer fires once the exit began";
  // Declared before the channels and flags, the runtime would otherwise be destroyed after the
  // locals its callbacks refer to.
  runtime.reset();
}

TEST(NamedThread, StopsThroughTokenAndReportsFailure) {
  auto running = spawn_named_thread("kelo-test-worker", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(running.ok());
  running->request_stop();
  EXPECT_TRUE(running->join().ok());

  auto failing = spawn_named_thread("kelo-failing",
                                    [](std::stop_token) { throw std::runtime_error("bad pipe"); });
  ASSERT_TRUE(failing.ok());
  // The exception is caught on the thread and handed over by join(); one that escaped a thread
  // function would end the process.
  auto joined = failing->join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), "kelo-failing thread failed: bad pipe");
}

TEST(NamedThread, HonoursStackSize) {
  auto big = spawn_named_thread(
      "kelo-big-stack",
      [](std::stop_token) {
        // Writing both ends of a 6 MiB array needs most of the 8 MiB requested, so a much smaller
        // stack would crash here. volatile keeps the writes from being optimised away.
        volatile char frame[6 * 1024 * 1024];
        frame[0] = 1;
        frame[sizeof frame - 1] = 1;
      },
      ThreadOptions{.stack_size = 8u * 1024 * 1024});
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->join().ok());
}

TEST(Secret, WipeZeroesWholeCapacity) {
  // The shortest length fits the in-object buffer of common string implementations, while the
  // longer ones live on the heap.
  for (std::size_t length : {5u, 40u, 1000u}) {
    std::string key(length, 'k');
    key.reserve(length * 2);
    const std::size_t capacity = key.capacity();
    // Leave key bytes past the current length too, as a shrinking edit would.
    key.resize(length / 2);
    // With length 5 the resize leaves 2 characters and puts a terminator at index 2, so 'k'
    // remains at 3 and 4. Wiping just size() bytes would miss those.
    wipe_secret(key);
    EXPECT_TRUE(key.empty());
    const char* buffer = key.data();
    // Index capacity itself is included because the terminator's byte sits there. The second bound
    // keeps the loop inside the buffer should wiping have shrunk it.
    for (std::size_t i = 0; i <= capacity && i <= key.capacity(); ++i) {
      ASSERT_EQ(buffer[i], '\0') << "byte " << i << " of " << capacity;
    }
  }
}

TEST(Secret, SecretStringMovesWithoutLeavingCopies) {
  SecretString a(std::string(64, 'z'));
  SecretString b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: checking the moved-from state on purpose
  EXPECT_EQ(b.size(), 64u);
  b.clear();
  EXPECT_TRUE(b.empty());
}

// A reply may quote the key it received inside a JSON string, with characters escaped.
TEST(Secret, ScrubFindsTheKeyAlsoWhenItIsJsonEscaped) {
  const std::string key = "sk-A/b9";
  // Pairs of input and expected output. They cover plain, fully escaped and mixed spellings,
  // either hex case, malformed escapes that must pass through unchanged, and near misses that must
  // not be scrubbed.
  const std::pair<std::string, std::string> cases[] = {
      {"Incorrect API key provided: sk-A/b9.", "Incorrect API key provided: ***."},
      {R"({"key":"\u0073\u006b\u002d\u0041\u002f\u0062\u0039"})", R"({"key":"***"})"},
      {R"({"key":"s\u006B-A\/b\u0039", "again":"sk-A/b9"})", R"({"key":"***", "again":"***"})"},
      {R"(\q sk-A/b9 \u00)", R"(\q *** \u00)"},
      {"sk-A/b sk-A/b8 s k-A/b9", "sk-A/b sk-A/b8 s k-A/b9"},
      {R"(sk-A\/b)", R"(sk-A\/b)"},
      {"", ""},
  };
  for (const auto& [text, scrubbed] : cases) EXPECT_EQ(scrub_secret(text, key), scrubbed) << text;
  // Characters beyond ASCII, escaped as one unit or as a surrogate pair.
  EXPECT_EQ(scrub_secret(R"(k\u00e9y and k\uD83D\uDE00y)", "k\xC3\xA9y"),
            "*** and k\\uD83D\\uDE00y");
  // The pair D83D DE00 combines to U+1F600, whose UTF-8 form is the four bytes in the key.
  EXPECT_EQ(scrub_secret(R"(k\uD83D\uDE00y)", "k\xF0\x9F\x98\x80y"), "***");
  // An empty key would match at every position, so it has to leave the text alone.
  EXPECT_EQ(scrub_secret("text", ""), "text");
}

TEST(Utf8, CodePointsAndWhiteSpace) {
  EXPECT_EQ(count_code_points("caf\xC3\xA9"), 4u);
  EXPECT_EQ(count_code_points("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(count_code_points("\xFF\xFE"), 2u) << "invalid bytes count one each";
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  // U+200B, the zero width space, lacks Unicode's White_Space property despite its name.
  EXPECT_FALSE(is_unicode_white_space(0x200B));
}

// A text from outside quoted in an error: kept whole when it fits, else cut before the character
// that would run past the limit (never inside one) and marked.
TEST(Utf8, QuotedTextIsCutBetweenCharacters) {
  const std::string cut(kQuotedTextCutMarker);
  struct Case {
    std::string text;
    // Counted in bytes of the quoted text. The marker comes on top, so a cut result may be longer
    // than the limit.
    std::size_t limit;
    std::string quoted;
  };
  const Case cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + cut},
      {"", 0, ""},
      {"a", 0, cut},
      {"ab\xC3\xA9", 3, "ab" + cut},                            // "é" would end past the limit
      {"ab\xC3\xA9x", 4, "ab\xC3\xA9" + cut},                   // ...or ends on it
      {"a\xE2\x82\xAC\xE2\x82\xAC", 5, "a\xE2\x82\xAC" + cut},  // "€€"
      {"\xF0\x9F\x98\x80z", 3, cut},                            // an emoji is not split
      {"\xFF\xFE\xFDz", 2, "\xFF\xFE" + cut},                   // invalid bytes are one each
      {"ab\xC3", 2, "ab" + cut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_outside_text(c.text, c.limit), c.quoted) << c.text << " / " << c.limit;
  }
  const std::string big(20000, 'z');
  // Without a limit argument the default applies; one-byte characters make the cut land exactly on
  // it.
  EXPECT_EQ(quote_outside_text(big), big.substr(0, kMaxQuotedTextBytes) + cut);
  // The two-byte character would end at byte 4, past the limit of 3, so it is dropped whole, and
  // no marker is added.
  EXPECT_EQ(utf8_prefix_within("ab\xC3\xA9", 3), "ab");
}

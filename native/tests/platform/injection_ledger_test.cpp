#include "platform/injection_ledger.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  InjectionLedgerOptions options(std::chrono::milliseconds max_age, std::size_t capacity = 64) {
    return InjectionLedgerOptions{max_age, capacity, [this] { return now; }};
  }
};

TEST(InjectionLedger, ConsumesEachNoteOnceOldestFirst) {
  FakeClock clock;
  InjectionLedger ledger(clock.options(std::chrono::seconds(2)));
  ledger.record(38, true);
  ledger.record(38, false);
  ledger.record(38, true);
  EXPECT_TRUE(ledger.consume(38, false));
  EXPECT_FALSE(ledger.consume(38, false));
  EXPECT_EQ(ledger.pending(), 2u);  // the release went, the two presses wait
  EXPECT_TRUE(ledger.consume(38, true));
  EXPECT_TRUE(ledger.consume(38, true));
  EXPECT_FALSE(ledger.consume(38, true));  // a press Kelo did not send: the user's
  EXPECT_EQ(ledger.pending(), 0u);
}

TEST(InjectionLedger, SendersOnOtherConnectionsMayInterleave) {
  FakeClock clock;
  InjectionLedger ledger(clock.options(std::chrono::seconds(2)));
  // Typing notes its keys, the hook notes a Ctrl tap; the server delivers the tap first.
  ledger.record(53, true);
  ledger.record(53, false);
  ledger.record(37, true);
  ledger.record(37, false);
  EXPECT_TRUE(ledger.consume(37, true));
  EXPECT_TRUE(ledger.consume(53, true));
  EXPECT_TRUE(ledger.consume(37, false));
  EXPECT_TRUE(ledger.consume(53, false));
  EXPECT_FALSE(ledger.consume(24, true));  // another program's key in between
}

TEST(InjectionLedger, NotesThatNeverComeBackExpireAndTheOldestGoesWhenFull) {
  FakeClock clock;
  InjectionLedger ledger(clock.options(std::chrono::milliseconds(500), 3));
  ledger.record(10, true);
  clock.now += std::chrono::milliseconds(501);
  EXPECT_FALSE(ledger.consume(10, true));  // much later the same key is the user's
  ledger.record(11, true);
  ledger.record(12, true);
  ledger.record(13, true);
  ledger.record(14, true);
  EXPECT_FALSE(ledger.consume(11, true));
  EXPECT_TRUE(ledger.consume(14, true));
  EXPECT_EQ(ledger.pending(), 2u);
}

}  // namespace
}  // namespace kelo::platform

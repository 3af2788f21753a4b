#include "core/PasswordGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace orbitrace {
namespace {

using test::FakeClock;
constexpr uint32_t kDevice = 1234567;

CheckedPassword Pw(const std::string& text) {
  CheckedPassword p;
  p.fill(' ');
  text.copy(p.data(), p.size());
  return p;
}

// An eight-digit guess.
CheckedPassword Guess(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%08u", n % 100000000u);
  return Pw(text);
}

ClientAddress Addr(const std::string& text) {
  const ClientAddress a = ClientAddress::Parse(text);
  EXPECT_TRUE(a.known) << text;
  return a;
}

// The guard on a fake clock, with the service's defaults unless a test changes them.
class PasswordGuardTest : public ::testing::Test {
 protected:
  void Configure() {
    guard = std::make_unique<PasswordGuard>(clock);
    guard->Configure(settings);
  }
  void SetUp() override {
    clock.tick = 5000;
    Configure();
  }
  void Advance(uint32_t ms) { clock.tick = clock.tick.load() + ms; }

  // One check as a connection makes it, the wait taken on the fake clock: the outcome, and in
  // `waited` how long it waited for its turn.
  GuardedConnection::Outcome Check(const ClientAddress& from, uint32_t serial,
                                   const CheckedPassword& sent, const CheckedPassword& stored,
                                   uint32_t* waited = nullptr) {
    const Admission a = guard->Admit(from, serial, sent);
    if (waited != nullptr) *waited = a.waitMs;
    if (a.Refused()) {
      guard->Report(from, serial, sent, CheckResult::Undecided, a);
      return GuardedConnection::Outcome::Refused;
    }
    Advance(a.waitMs);
    const bool match = sent == stored;
    guard->Report(from, serial, sent, match ? CheckResult::Match : CheckResult::Mismatch, a);
    return match ? GuardedConnection::Outcome::Passed : GuardedConnection::Outcome::Failed;
  }

  // An attacker that guesses `serial`'s password from `from` for `seconds`, as fast as the
  // guard lets it (a refused guess is tried again 50 ms later), the right one never among its
  // guesses: the number of guesses that were checked. `spread`: each guess against another
  // device, from `serial` on.
  uint32_t Attack(const ClientAddress& from, uint32_t serial, uint32_t seconds,
                  uint32_t firstGuess = 0, bool spread = false) {
    const uint32_t end = clock.tick.load() + seconds * 1000;
    uint32_t checked = 0;
    for (uint32_t n = firstGuess; clock.tick.load() < end; ++n) {
      const uint32_t target = spread ? serial + n : serial;
      if (Check(from, target, Guess(n), Pw("right!")) == GuardedConnection::Outcome::Refused) {
        Advance(50);
        continue;
      }
      ++checked;
    }
    return checked;
  }

  FakeClock clock;
  GuardSettings settings;
  std::unique_ptr<PasswordGuard> guard;
};

TEST_F(PasswordGuardTest, OneSourceGetsItsFreeFailuresThenChecksSpacedOutAndCapped) {
  const ClientAddress attacker = Addr("203.0.113.7");
  // Ten failures against ten devices are free; the checks after them wait for their turn, and
  // the waits double up to the cap.
  for (uint32_t i = 0; i < 10; ++i) {
    uint32_t waited = 1;
    EXPECT_EQ(Check(attacker, kDevice + i, Guess(i), Pw("x")), GuardedConnection::Outcome::Failed);
    Check(attacker, kDevice + i, Guess(i), Pw("x"), &waited);  // a repeat: no wait, not counted
    EXPECT_EQ(waited, 0u);
  }
  std::vector<uint32_t> waits;
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t waited = 0;
    EXPECT_EQ(Check(attacker, 7000000 + i, Guess(i), Pw("x"), &waited),
              GuardedConnection::Outcome::Failed);
    waits.push_back(waited);
  }
  EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 4000, 8000, 15000, 15000, 15000}));

  // Checks that arrive together (many connections, or one dispatcher request of many elements)
  // queue one behind the other, and those whose turn lies further than the cap are refused.
  std::vector<Admission> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(guard->Admit(attacker, 7100000 + i, Guess(99)));
  EXPECT_FALSE(queued[0].Refused());
  EXPECT_EQ(queued[0].waitMs, 15000u);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(queued[i].kind, Admission::Kind::RefusedBySource);
  for (int i = 0; i < 5; ++i)
    guard->Report(attacker, 7100000 + i, Guess(99), CheckResult::Undecided, queued[i]);

  // Others are not slowed by it.
  uint32_t waited = 1;
  EXPECT_EQ(Check(Addr("198.51.100.1"), kDevice, Guess(1), Pw("x"), &waited),
            GuardedConnection::Outcome::Failed);
  EXPECT_EQ(waited, 0u);
}

TEST_F(PasswordGuardTest, SustainedGuessingFromOneSourceStaysUnderOnePerSecondForTenMinutes) {
  // Against one device, and spread over many devices (where no device penalty helps).
  const uint32_t one = Attack(Addr("203.0.113.7"), kDevice, 600);
  EXPECT_LE(one, 10u + 600u / 15u);
  EXPECT_GE(one, 10u);  // the free ones were checked
  // The free ones, three after the shorter pauses (2, 4 and 8 s), then one per 15 s.
  const uint32_t spread = Attack(Addr("203.0.113.8"), kDevice, 600, 0, true);
  EXPECT_LE(spread, 10u + 3u + 600u / 15u);
}

TEST_F(PasswordGuardTest, ADeviceUnderAttackFromManySourcesIsServedOnlyToSourcesThatKnowIt) {
  const ClientAddress device = Addr("192.0.2.10");
  const ClientAddress office = Addr("2001:db8:1:2::77");
  const CheckedPassword right = Guess(31415926);
  EXPECT_EQ(Check(device, kDevice, right, right), GuardedConnection::Outcome::Passed);
  EXPECT_EQ(Check(office, kDevice, right, right), GuardedConnection::Outcome::Passed);

  // 300 sources, each guessing once a second for a minute: ten guesses in all are checked,
  // and the right one, hidden among them, never is.
  uint32_t checked = 0;
  for (uint32_t second = 0; second < 60; ++second) {
    for (uint32_t s = 0; s < 300; ++s) {
      const ClientAddress from = ClientAddress::IPv4(0x0A000000u + s);
      const CheckedPassword guess = Guess(31415900 + second * 300 + s);
      const GuardedConnection::Outcome o = Check(from, kDevice, guess, right);
      EXPECT_NE(o, GuardedConnection::Outcome::Passed) << second << " " << s;
      if (o != GuardedConnection::Outcome::Refused) ++checked;
    }
    Advance(1000);
    // The device and the office go on at once, meanwhile.
    uint32_t waited = 1;
    EXPECT_EQ(Check(device, kDevice, right, right, &waited), GuardedConnection::Outcome::Passed);
    EXPECT_EQ(waited, 0u);
    EXPECT_EQ(Check(office, kDevice, right, right), GuardedConnection::Outcome::Passed);
  }
  EXPECT_EQ(checked, 10u);
  // A source new to the device is refused, even with the right password, until a window has
  // passed since the last failure (the device's own address changed, say).
  const ClientAddress moved = Addr("192.0.2.99");
  EXPECT_EQ(Check(moved, kDevice, right, right), GuardedConnection::Outcome::Refused);
  Advance(settings.windowMs - 60000);
  EXPECT_EQ(Check(moved, kDevice, right, right), GuardedConnection::Outcome::Refused);
  Advance(1);
  EXPECT_EQ(Check(moved, kDevice, right, right), GuardedConnection::Outcome::Passed);
}

TEST_F(PasswordGuardTest, OneStalePasswordRepeatedCountsOnceAndTheRightOneIsTakenAtOnce) {
  const ClientAddress from = Addr("192.0.2.10");
  const CheckedPassword stale = Pw("old");
  const CheckedPassword right = Pw("new");
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(Check(from, kDevice, stale, right), GuardedConnection::Outcome::Failed);
    Advance(100);
  }
  uint32_t waited = 1;
  EXPECT_EQ(Check(from, kDevice, right, right, &waited), GuardedConnection::Outcome::Passed);
  EXPECT_EQ(waited, 0u);
  EXPECT_EQ(guard->List(), "no penalties\n");
  // A stored password changed to the repeated one is taken too: a repeat is still checked.
  EXPECT_EQ(Check(from, kDevice, stale, stale), GuardedConnection::Outcome::Passed);
  // Fifty devices behind one address, each with its own stale password, count one each.
  for (uint32_t d = 0; d < 50; ++d)
    for (int i = 0; i < 20; ++i) Check(from, 2000000 + d, Pw("stale"), Pw("right"));
  EXPECT_NE(guard->List(), "no penalties\n");
}

TEST_F(PasswordGuardTest, AKnownSourceThatGuessesLosesItsStanding) {
  // Someone behind the device's own address (a carrier's NAT) may not guess at full speed:
  // after three distinct wrong passwords the address is judged like any other.
  const ClientAddress shared = Addr("192.0.2.10");
  const CheckedPassword right = Pw("right");
  EXPECT_EQ(Check(shared, kDevice, right, right), GuardedConnection::Outcome::Passed);
  for (uint32_t s = 0; s < 10; ++s)
    Check(ClientAddress::IPv4(0x0A000000u + s), kDevice, Guess(s), right);
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(Check(shared, kDevice, Guess(100 + i), right), GuardedConnection::Outcome::Failed);
  EXPECT_EQ(Check(shared, kDevice, Guess(200), right), GuardedConnection::Outcome::Refused);
}

// Forty checks that arrive together, admitted round after round as a connection asks again
// while checks in flight settle (each round's checks are reported before the next round).
// Returns the kinds of each round.
std::vector<std::vector<Admission::Kind>> Rounds(PasswordGuard& guard,
                                                 const std::vector<ClientAddress>& from,
                                                 const std::vector<uint32_t>& serials,
                                                 CheckResult result) {
  std::vector<std::vector<Admission::Kind>> rounds;
  std::vector<size_t> waiting(from.size());
  for (size_t i = 0; i < waiting.size(); ++i) waiting[i] = i;
  while (!waiting.empty() && rounds.size() < 10) {
    std::vector<std::pair<size_t, Admission>> admitted;
    for (const size_t i : waiting)
      admitted.emplace_back(i, guard.Admit(from[i], serials[i], Guess(static_cast<uint32_t>(i))));
    std::vector<size_t> again;
    rounds.emplace_back();
    for (const auto& [i, a] : admitted) {
      rounds.back().push_back(a.kind);
      guard.Report(from[i], serials[i], Guess(static_cast<uint32_t>(i)),
                   a.kind == Admission::Kind::Check ? result : CheckResult::Undecided, a);
      if (a.kind == Admission::Kind::Settle) again.push_back(i);
    }
    waiting = again;
  }
  return rounds;
}

size_t CountOf(const std::vector<Admission::Kind>& kinds, Admission::Kind kind) {
  return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

TEST_F(PasswordGuardTest, ChecksInFlightAreChargedSoABurstCannotSlipThrough) {
  using K = Admission::Kind;
  // Forty wrong guesses at once from one source against forty devices: ten run, the rest wait
  // for them and then take their turns (or are refused).
  std::vector<ClientAddress> one(40, Addr("203.0.113.7"));
  std::vector<uint32_t> serials;
  for (uint32_t i = 0; i < 40; ++i) serials.push_back(kDevice + i);
  auto rounds = Rounds(*guard, one, serials, CheckResult::Mismatch);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(CountOf(rounds[0], K::Check), 10u);
  EXPECT_EQ(CountOf(rounds[0], K::Settle), 30u);
  EXPECT_EQ(CountOf(rounds[1], K::Check), 3u);  // after 2, 6 and 14 s
  EXPECT_EQ(CountOf(rounds[1], K::RefusedBySource), 27u);

  // From forty sources against one device: ten are checked, the others refused.
  std::vector<ClientAddress> many;
  for (uint32_t s = 0; s < 40; ++s) many.push_back(ClientAddress::IPv4(0x0A000000u + s));
  rounds = Rounds(*guard, many, std::vector<uint32_t>(40, 7654321), CheckResult::Mismatch);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(CountOf(rounds[0], K::Check), 10u);
  EXPECT_EQ(CountOf(rounds[1], K::RefusedByDevice), 30u);

  // Forty devices behind one address reconnecting together, each with its right password: all
  // pass without a turn to wait for, ten at a time.
  std::vector<ClientAddress> nat(40, Addr("198.51.100.1"));
  rounds = Rounds(*guard, nat, serials, CheckResult::Match);
  ASSERT_EQ(rounds.size(), 4u);
  for (const auto& round : rounds) EXPECT_EQ(CountOf(round, K::Check), 10u);
  EXPECT_EQ(guard->List().find("198.51.100.1"), std::string::npos);
}

TEST_F(PasswordGuardTest, SourcesAreAddressesOrIPv6SlashSixtyFourAndTrustedOnesAreExempt) {
  settings.trusted = AddressBlocks::Parse("10.1.0.0/16, 2001:db8:aa::/48");
  Configure();
  // Two addresses of one /64 are one source.
  for (uint32_t i = 0; i < 5; ++i) {
    Check(Addr("2001:db8:5:6::1"), kDevice + i, Guess(i), Pw("x"));
    Check(Addr("2001:db8:5:6:ffff::2"), kDevice + 100 + i, Guess(i), Pw("x"));
  }
  uint32_t waited = 0;
  Check(Addr("2001:db8:5:6::3"), kDevice + 200, Guess(1), Pw("x"), &waited);
  EXPECT_GT(waited, 0u);
  Check(Addr("2001:db8:5:7::1"), kDevice + 200, Guess(2), Pw("x"), &waited);
  EXPECT_EQ(waited, 0u);
  // Trusted sources are never slowed nor counted.
  for (const char* trusted : {"10.1.200.3", "2001:db8:aa:bb::1", "::ffff:10.1.0.1"}) {
    for (uint32_t i = 0; i < 30; ++i) {
      EXPECT_NE(Check(Addr(trusted), 3000000 + i, Guess(i), Pw("x"), &waited),
                GuardedConnection::Outcome::Refused);
      EXPECT_EQ(waited, 0u) << trusted;
    }
  }
  Check(Addr("10.2.0.1"), 3000000, Guess(1), Pw("x"), &waited);
  EXPECT_EQ(waited, 0u);  // not counted against the device by the trusted ones
}

TEST_F(PasswordGuardTest, AddressListsAreReadByFamily) {
  struct Case {
    const char* list;
    std::vector<const char*> in, out, rejected;
  } cases[] = {
      {"192.0.2.0/24, 2001:db8::/32",
       {"192.0.2.255", "2001:db8:ffff::1"},
       {"192.0.3.1", "2001:db9::1"},
       {}},
      {"0.0.0.0/0", {"1.2.3.4"}, {"::1"}, {}},
      {"::/0", {"1.2.3.4", "::1"}, {}, {}},
      {"::1, 1.2.3.4/33, 2001:db8::/129, host, 1.2.3.4/",
       {"::1"},
       {"1.2.3.4"},
       {"1.2.3.4/33", "2001:db8::/129", "host", "1.2.3.4/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> rejected;
    const AddressBlocks blocks = AddressBlocks::Parse(c.list, &rejected);
    EXPECT_EQ(rejected, std::vector<std::string>(c.rejected.begin(), c.rejected.end()));
    for (const char* a : c.in) EXPECT_TRUE(blocks.Contains(Addr(a))) << a;
    for (const char* a : c.out) EXPECT_FALSE(blocks.Contains(Addr(a))) << a;
  }
  EXPECT_FALSE(AddressBlocks::Parse("::/0").Contains(ClientAddress()));
}

TEST_F(PasswordGuardTest, UnauthenticatedConnectionsOfOneSourceAreCapped) {
  settings.unauthenticatedConnections = 3;
  settings.penaltyConnections = 1;
  Configure();
  const ClientAddress from = Addr("203.0.113.7");
  std::vector<int64_t> slots(4, -1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(guard->OpenConnection(from, slots[i]));
  EXPECT_FALSE(guard->OpenConnection(from, slots[3]));
  int64_t other = -1;
  EXPECT_TRUE(guard->OpenConnection(Addr("203.0.113.8"), other));
  guard->ReleaseConnection(slots[0]);  // authenticated, or closed
  EXPECT_TRUE(guard->OpenConnection(from, slots[0]));
  for (int i = 0; i < 3; ++i) guard->ReleaseConnection(slots[i]);
  // A penalised source may hold fewer.
  for (uint32_t i = 0; i < 10; ++i) Check(from, kDevice + i, Guess(i), Pw("x"));
  EXPECT_TRUE(guard->OpenConnection(from, slots[0]));
  EXPECT_FALSE(guard->OpenConnection(from, slots[1]));
}

TEST_F(PasswordGuardTest, TheJournalHearsOfPenaltiesAtMostOnceAMinuteEachAndLiftingEndsThem) {
  Metrics metrics;
  for (uint32_t s = 0; s < 3; ++s) {
    for (uint32_t i = 0; i < 10; ++i)
      Check(ClientAddress::IPv4(0x0A000000u + s), kDevice + s * 100 + i, Guess(i), Pw("x"));
  }
  EXPECT_EQ(guard->Sweep(&metrics),
            std::vector<std::string>{"Подбор пароля: проверки паролей с "
                                     "адреса 10.0.0.2 замедлены (всего: 3)"});
  EXPECT_EQ(metrics.penaltySources.Value(), 3);
  EXPECT_EQ(metrics.penaltyDevices.Value(), 0);
  for (uint32_t i = 0; i < 10; ++i)
    Check(ClientAddress::IPv4(0x0B000000u), 7777777, Guess(i), Pw("x"));
  // The device's first line comes at once, the source's waits for the minute to pass.
  EXPECT_EQ(guard->Sweep(&metrics),
            std::vector<std::string>{
                "Подбор пароля: прибор 7777777 закрыт для проверок с новых адресов"});
  EXPECT_EQ(metrics.penaltyDevices.Value(), 1);
  Advance(60000);
  EXPECT_EQ(guard->Sweep(&metrics), std::vector<std::string>{"Подбор пароля: проверки паролей с "
                                                             "адреса 11.0.0.0 замедлены"});

  EXPECT_EQ(guard->Lift("10.0.0.1"), "penalties lifted: 1\n");
  EXPECT_EQ(guard->Lift("7777777"), "penalties lifted: 1\n");
  EXPECT_EQ(guard->Lift("bogus"), "not a serial number, an address or \"all\": bogus\n");
  Advance(60000);
  EXPECT_EQ(guard->Sweep(&metrics),
            (std::vector<std::string>{
                "Подбор пароля: проверки паролей с адреса 10.0.0.1 больше не замедляются",
                "Подбор пароля: прибор 7777777 снова открыт для всех адресов"}));
  EXPECT_EQ(metrics.penaltySources.Value(), 3);
  // Lifting all forgets the failures of sources below their penalty too.
  for (uint32_t i = 0; i < 9; ++i)
    Check(ClientAddress::IPv4(0x0D000000u), 5000000 + i, Guess(i), Pw("x"));
  EXPECT_EQ(guard->Lift("all"), "penalties lifted: 3\n");
  EXPECT_EQ(guard->List(), "no penalties\n");
  Check(ClientAddress::IPv4(0x0D000000u), 5000009, Guess(9), Pw("x"));
  EXPECT_EQ(guard->List(), "no penalties\n");
  // Penalties also end by themselves a window after the last failure.
  for (uint32_t i = 0; i < 10; ++i)
    Check(ClientAddress::IPv4(0x0C000000u), kDevice + i, Guess(i), Pw("x"));
  EXPECT_NE(guard->List(), "no penalties\n");
  Advance(settings.windowMs + 1);
  EXPECT_EQ(guard->List(), "no penalties\n");
}

TEST_F(PasswordGuardTest, TrustLastsItsDaysAcrossTheTickCounterWrapping) {
  const ClientAddress device = Addr("192.0.2.10");
  const CheckedPassword right = Pw("right");
  clock.tick = 0xFFFF0000u;
  Configure();
  EXPECT_EQ(Check(device, kDevice, right, right), GuardedConnection::Outcome::Passed);
  // Six days on, sweeping every few seconds as the service does (here: every hour).
  for (int hour = 0; hour < 6 * 24; ++hour) {
    Advance(3600000);
    guard->Sweep(nullptr);
  }
  for (uint32_t s = 0; s < 10; ++s)
    Check(ClientAddress::IPv4(0x0A000000u + s), kDevice, Guess(s), right);
  EXPECT_EQ(Check(device, kDevice, right, right), GuardedConnection::Outcome::Passed);
  guard->Lift("all");
  for (int hour = 0; hour < 7 * 24 + 1; ++hour) {  // no pass for over a week
    Advance(3600000);
    guard->Sweep(nullptr);
  }
  for (uint32_t s = 0; s < 10; ++s)
    Check(ClientAddress::IPv4(0x0A000000u + s), kDevice, Guess(s), right);
  EXPECT_EQ(Check(device, kDevice, right, right), GuardedConnection::Outcome::Refused);
}

TEST_F(PasswordGuardTest, OffLetsEverythingThrough) {
  settings.on = false;
  Configure();
  const ClientAddress from = Addr("203.0.113.7");
  for (uint32_t i = 0; i < 100; ++i) {
    uint32_t waited = 1;
    EXPECT_EQ(Check(from, kDevice, Guess(i), Pw("x"), &waited), GuardedConnection::Outcome::Failed);
    EXPECT_EQ(waited, 0u);
  }
  int64_t slot = 0;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(guard->OpenConnection(from, slot));
}

// What a connection does with the guard: it counts as unauthenticated until a check passes, a
// refusal is answered after a pause, and a check that waits for its turn when the service stops
// is refused without being made.
TEST_F(PasswordGuardTest, AConnectionIsUnauthenticatedUntilItPassesRefusalsPauseAndStopEndsAWait) {
  settings.unauthenticatedConnections = 1;
  settings.firstDelayMs = 10000;
  Configure();
  const ClientAddress from = Addr("203.0.113.7");
  PortMetrics port;
  auto first = std::make_unique<GuardedConnection>();
  ASSERT_TRUE(first->Open(*guard, from, port));
  GuardedConnection second;
  EXPECT_FALSE(second.Open(*guard, from, port));
  EXPECT_EQ(port.refusedUnauthenticated.Value(), 1u);
  EXPECT_EQ(first->Check(kDevice, Pw("right"), [] { return CheckResult::Match; }),
            GuardedConnection::Outcome::Passed);
  EXPECT_TRUE(second.Open(*guard, from, port));

  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(first->Check(kDevice + 1 + i, Guess(i), [] { return CheckResult::Mismatch; }),
              GuardedConnection::Outcome::Failed);
  }
  EXPECT_EQ(port.passwordFailures.Value(), 10u);
  // Refused by the device's penalty (ten failures against it above): the answer to the message
  // or request comes after a pause, once however many of its checks were refused.
  for (uint32_t s = 0; s < 10; ++s) {
    guard->Report(ClientAddress::IPv4(0x0A000000u + s), kDevice + 1, Guess(s),
                  CheckResult::Mismatch, Admission{});
  }
  GuardedConnection third;
  ASSERT_TRUE(third.Open(*guard, Addr("198.51.100.1"), port));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(third.Check(kDevice + 1, Guess(77), [] { return CheckResult::Match; }),
              GuardedConnection::Outcome::Refused);
  }
  third.PauseAfterRefusals();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRefusalPauseMs));
  EXPECT_EQ(port.refusedByDevice.Value(), 2u);
  std::atomic<bool> called{false};
  GuardedConnection::Outcome outcome = GuardedConnection::Outcome::Passed;
  std::thread waiting([&] {
    outcome = first->Check(kDevice + 50, Guess(50), [&] {
      called = true;
      return CheckResult::Mismatch;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  guard->Stop();
  waiting.join();
  EXPECT_EQ(outcome, GuardedConnection::Outcome::Refused);
  EXPECT_FALSE(called.load());
  EXPECT_EQ(port.checksDelayed.Value(), 1u);
  EXPECT_EQ(port.refusedBySource.Value(), 1u);
}

// Connections of both ports check at once while the service sweeps, lists and lifts: every
// charge a check took is given back, so that once they are done nothing is left in flight.
TEST(PasswordGuardConcurrencyTest, ChecksFromManyThreadsSettleEveryCharge) {
  FakeClock clock;
  PasswordGuard guard(clock);
  GuardSettings settings;
  settings.firstDelayMs = 1;
  settings.maxDelayMs = 2;
  guard.Configure(settings);
  PortMetrics port;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      GuardedConnection connection;
      connection.Open(guard, ClientAddress::IPv4(0x0A000000u + t % 3), port);
      for (uint32_t i = 0; i < 500; ++i) {
        const uint32_t serial = 1000000 + (i * 7 + t) % 50;
        const bool right = (i + t) % 3 != 0;
        connection.Check(serial, Guess(right ? serial : i),
                         [&] { return right ? CheckResult::Match : CheckResult::Mismatch; });
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread service([&] {
    Metrics metrics;
    while (!done) {
      clock.tick = clock.tick.load() + 1;
      guard.Sweep(&metrics);
      guard.List();
      guard.Lift("all");
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  service.join();
  guard.Lift("all");
  for (uint32_t serial = 1000000; serial < 1000050; ++serial) {
    const ClientAddress fresh = ClientAddress::IPv4(0x0B000000u + serial);
    const Admission a = guard.Admit(fresh, serial, Guess(1));
    EXPECT_EQ(a.kind, Admission::Kind::Check) << serial;
    EXPECT_EQ(a.waitMs, 0u) << serial;
    guard.Report(fresh, serial, Guess(1), CheckResult::Undecided, a);
  }
}

}  // namespace
}  // namespace orbitrace

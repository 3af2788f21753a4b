// The lock on the password doors of both ports. Every device password check, whether a WiFi
// header or one element of a dispatcher request, is accounted per source (the client's address;
// an IPv6 client per /64) and per device serial, in fixed tables shared by every connection:
//
// - A source that failed more than a few checks within the window has its further checks
//   spaced out: one at a time, with a pause that doubles with each further failure up to a cap.
//   A check whose turn is further away than the cap is refused without being checked, and the
//   source may hold only a few unauthenticated connections.
// - A device whose password failed more than a few times within the window, from any sources,
//   is refused without a check to every source that has not passed its password within the
//   last days, until a window has passed since its last failure. The sources that did (the
//   device itself, the dispatcher's office) go on at full speed.
// - One source repeating one wrong password for one device counts once, so a stale password
//   never locks a device or its network out.
// - A check is charged before it runs: while it runs it counts as a failure of its source and
//   its device, and a pass gives the charge back. A check that would find the free failures
//   used up if the checks in flight all failed waits until they have been reported. So checks
//   that arrive together on many connections cannot slip through before the first of them has
//   failed, and a burst of right passwords (devices behind one address reconnecting together)
//   only waits the moment their checks take.
//
// The wait comes before the check, never after it: an answer that came at once for a right
// password and late for a wrong one would tell the guesser without the wait.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ClientAddress.h"
#include "core/Metrics.h"
#include "platform/Clock.h"

namespace orbitrace {

struct GuardSettings {
  // Off: every check runs at once and nothing is counted against anybody.
  bool on = true;
  // Sources that are never penalised (the office network, a balancer's health check).
  AddressBlocks trusted;
  // Failures of one source within the window that are free.
  uint32_t sourceFailures = 10;
  // Failures against one device within the window before new sources are refused it.
  uint32_t deviceFailures = 10;
  // How long a failure counts, and how long a penalty lasts after the last failure.
  uint32_t windowMs = 900000;
  // The pause between two checks of a penalised source: the first, doubling with each failure
  // after the free ones, up to the longest; a check that would wait longer is refused.
  uint32_t firstDelayMs = 2000;
  uint32_t maxDelayMs = 15000;
  // Unauthenticated connections one source may hold while penalised, and at any time (0: any
  // number).
  uint32_t penaltyConnections = 4;
  uint32_t unauthenticatedConnections = 128;
  // How long a source that passed a device's password counts as one the device knows.
  uint64_t trustMs = 7ull * 24 * 3600 * 1000;
  // Distinct wrong passwords after which a known source is judged like any other for the rest
  // of the window (someone else behind the device's address).
  uint32_t pairStrikes = 3;
  // Table sizes (entries); each is rounded up to a power of two.
  size_t sourceSlots = 65536;
  size_t deviceSlots = 65536;
  size_t pairSlots = 65536;
  size_t trustSlots = 65536;
  size_t connectionSlots = 65536;
};

// What became of a password check.
enum class CheckResult : uint8_t {
  Match,
  Mismatch,
  Undecided,  // no password to compare with (a file that cannot be read): nobody's failure
};

// What a check may do, decided before it runs.
struct Admission {
  enum class Kind : uint8_t {
    Check,
    // Checks in flight would use up what is left of the free failures of the source or of the
    // device if they all failed: ask again once they have been reported (a moment, since they
    // run: none of them waits for a turn).
    Settle,
    RefusedBySource,
    RefusedByDevice,
  };
  Kind kind = Kind::Check;
  // How long to wait before checking.
  uint32_t waitMs = 0;
  // The check was charged to its source and its device (Report() settles the charge).
  bool chargedSource = false;
  bool chargedDevice = false;
  bool Refused() const { return kind == Kind::RefusedBySource || kind == Kind::RefusedByDevice; }
};

// How often, and how long at most, a check asks again while checks in flight settle.
inline constexpr uint32_t kSettlePauseMs = 10;
inline constexpr uint32_t kSettleTries = 500;
// A message or request with a check refused by a penalty is answered this much later (a
// dispatcher request of many refused elements waits once). A refusal made without a check tells
// nothing, so its pause is safe; it keeps a guesser's connections from asking as fast as they
// can be refused.
inline constexpr uint32_t kRefusalPauseMs = 1000;

// The raw password bytes of a check (eight, as sent).
using CheckedPassword = std::array<char, 8>;

class PasswordGuard {
 public:
  explicit PasswordGuard(const Clock& clock);
  ~PasswordGuard();
  PasswordGuard(const PasswordGuard&) = delete;
  PasswordGuard& operator=(const PasswordGuard&) = delete;

  // Takes the settings and makes the tables. Until then (and with settings that are off) every
  // check is let through and nothing is counted. Call before any connection starts.
  void Configure(const GuardSettings& settings);
  bool On() const { return on_; }

  // Before a check of `serial`'s password `password` from `source`.
  Admission Admit(const ClientAddress& source, uint32_t serial, const CheckedPassword& password);
  // After it (also after a wait that was cut short, as Undecided): settles the charge, counts a
  // failure, or remembers that `source` knows the device's password.
  void Report(const ClientAddress& source, uint32_t serial, const CheckedPassword& password,
              CheckResult result, const Admission& admission);

  // Waits `ms`; false when the guard was stopped meanwhile (the check is then not made).
  bool Wait(uint32_t ms);
  // Wakes every wait and makes every later one fail at once: the service stops.
  void Stop();

  // An unauthenticated connection from `source` opens: false when its source holds as many as
  // it may (the connection is to be closed); true otherwise, and then `slot` is what
  // ConnectionAuthenticated() or ConnectionClosed() takes (-1: not counted).
  bool OpenConnection(const ClientAddress& source, int64_t& slot);
  // The connection passed a check, or ended unauthenticated: it no longer counts.
  void ReleaseConnection(int64_t slot);

  // What changed since the last sweep: the journal's lines (sources and devices that came
  // under a penalty or left one, each kind at most once a minute), and the gauges of the
  // entries under penalty now. Called every few seconds by the service.
  std::vector<std::string> Sweep(Metrics* metrics);
  // The sources and devices under penalty now, a line each (for the control socket).
  std::string List();
  // Ends the penalties of `what`: "all", a serial number or a source address. The text that
  // says how many were lifted, or why nothing was.
  std::string Lift(std::string_view what);

  // The key a source is counted under: its IPv4 address, or its IPv6 /64.
  struct SourceKey {
    uint64_t hi = 0;
    uint64_t lo = 0;
    bool operator==(const SourceKey&) const = default;
  };
  static SourceKey KeyOf(const ClientAddress& address);
  static std::string KeyText(const SourceKey& key);

 private:
  struct SourceEntry;
  struct DeviceEntry;
  struct PairEntry;
  struct TrustEntry;
  struct ConnEntry;
  template <typename Entry>
  class Table;
  // Calls `fn` with the entry of a source or a device (null when there is none), under its
  // bucket's lock.
  template <typename Fn>
  void AtSource(const SourceKey& key, Fn fn);
  template <typename Fn>
  void AtDevice(uint32_t serial, Fn fn);

  // Milliseconds of the guard's own clock: the tick count widened to 64 bits, never 0.
  uint64_t Now();
  uint64_t PairKey(const SourceKey& source, uint32_t serial) const;
  uint64_t PasswordHash(const CheckedPassword& password) const;
  uint64_t SourceHash(const SourceKey& key) const;
  uint32_t DelayFor(uint32_t excess) const;
  bool Exempt(const ClientAddress& source) const;
  // A penalty event for the journal.
  enum EventKind : uint8_t { kSourceIn, kSourceOut, kDeviceIn, kDeviceOut, kEventKinds };
  void Note(EventKind kind, const std::string& what);

  const Clock& clock_;
  GuardSettings settings_;
  bool on_ = false;
  uint64_t seed_ = 0;

  std::mutex clockMu_;
  uint32_t lastTick_ = 0;
  uint64_t elapsed_ = 0;

  std::unique_ptr<Table<SourceEntry>> sources_;
  std::unique_ptr<Table<DeviceEntry>> devices_;
  std::unique_ptr<Table<PairEntry>> pairs_;
  std::unique_ptr<Table<TrustEntry>> trust_;
  std::unique_ptr<Table<ConnEntry>> connections_;

  // The sources and devices that came under a penalty and have not been seen to leave it (by
  // Sweep()); a key may stand twice until the next sweep.
  std::mutex penalisedMu_;
  std::vector<SourceKey> penalisedSources_;
  std::vector<uint32_t> penalisedDevices_;
  // Lifting all penalties starts a new epoch: failures counted before it count as none.
  std::atomic<uint32_t> epoch_{1};

  std::mutex stopMu_;
  std::condition_variable stopped_;
  bool stopping_ = false;

  struct Events {
    uint64_t count = 0;       // since the last line
    std::string last;         // the last one's source or serial
    uint64_t lastLineAt = 0;  // guard time of the last line; 0: none yet
  };
  std::mutex eventsMu_;
  std::array<Events, kEventKinds> events_;
};

// One connection's standing with the guard: where it comes from, which port it is on, and
// whether it still counts as unauthenticated. Default-made it guards nothing: checks run at once
// and are counted nowhere (for tests of the protocol code).
class GuardedConnection {
 public:
  GuardedConnection() = default;
  ~GuardedConnection() { Authenticated(); }
  GuardedConnection(const GuardedConnection&) = delete;
  GuardedConnection& operator=(const GuardedConnection&) = delete;

  // From now on guards the checks of a connection from `source` on the port counted in `port`.
  // False when the source holds as many unauthenticated connections as it may: the connection
  // is to be closed (and is counted in `port` as refused).
  bool Open(PasswordGuard& guard, const ClientAddress& source, PortMetrics& port);
  // Before the answer to a message or request: waits kRefusalPauseMs when one of its checks
  // was refused by a penalty since the last such wait (not at all once the guard stopped).
  void PauseAfterRefusals();

  // Runs `check` (which returns a CheckResult) for `serial` and `password` under the
  // penalties: at once, after the source's turn has come, or not at all (Refused).
  enum class Outcome : uint8_t { Passed, Failed, Undecided, Refused };
  // The same through `guard`, which may be null: then the check runs at once, counted nowhere.
  template <typename CheckFn>
  static Outcome Run(GuardedConnection* guard, uint32_t serial, const CheckedPassword& password,
                     CheckFn&& check) {
    return guard != nullptr ? guard->Check(serial, password, check) : Plain(check());
  }
  template <typename CheckFn>
  Outcome Check(uint32_t serial, const CheckedPassword& password, CheckFn&& check) {
    if (guard_ == nullptr) return Plain(check());
    const Admission admission = Admit(serial, password);
    if (!Proceed(admission)) {
      guard_->Report(source_, serial, password, CheckResult::Undecided, admission);
      refusedSincePause_ = true;
      return Outcome::Refused;
    }
    CheckResult result = CheckResult::Undecided;
    try {
      result = check();
    } catch (...) {
      guard_->Report(source_, serial, password, CheckResult::Undecided, admission);
      throw;
    }
    guard_->Report(source_, serial, password, result, admission);
    return Settled(result);
  }

 private:
  static Outcome Plain(CheckResult result) {
    return result == CheckResult::Match      ? Outcome::Passed
           : result == CheckResult::Mismatch ? Outcome::Failed
                                             : Outcome::Undecided;
  }
  // The admission of a check, asked again while checks in flight settle.
  Admission Admit(uint32_t serial, const CheckedPassword& password);
  // Counts the admission and waits for its turn; false when the check is not to be made.
  bool Proceed(const Admission& admission);
  // Counts the result; a pass authenticates the connection.
  Outcome Settled(CheckResult result);
  void Authenticated();

  PasswordGuard* guard_ = nullptr;
  PortMetrics* port_ = nullptr;
  ClientAddress source_;
  int64_t slot_ = -1;
  bool refusedSincePause_ = false;
};

}  // namespace orbitrace

/*
 * Rate-limits device password checks by counting each one against its source key and its device
 * serial in fixed hashed tables, both before and after it runs. Admit charges a pending check to
 * the device and then the source, or returns a wait, a Settle or a refusal. Report must follow
 * each Admit with the same Admission to give the charge back and count a mismatch;
 * GuardedConnection pairs the two calls. Entries that come under a penalty go on lists under
 * penalisedMu_, which Sweep prunes into journal lines and which List and Lift read. Configure must
 * run first, since the tables exist only after it has run with the guard on.
 */
#include "core/PasswordGuard.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <type_traits>

#include "core/ProxyHeader.h"

namespace orbitrace {

// ---- the tables ----

// Every entry is plain data whose zero bytes mean "empty": the tables are taken from calloc, so
// that pages no entry has reached yet cost no memory. `used` is the guard time the entry was
// last touched (0: empty), `penalised` whether the journal was told it is under a penalty.
struct PasswordGuard::SourceEntry {
  uint64_t hi, lo;  // the SourceKey
  uint64_t used;
  uint64_t lastFailure;
  uint64_t nextSlot;  // the turn of the last check of a penalised source
  uint32_t failures;  // counted since the last quiet window
  uint32_t pending;   // checks admitted and not yet reported
  uint32_t epoch;     // failures of an earlier epoch count as none (lifting all ends them)
  uint8_t penalised;
};

// Same counting fields as a source entry, found by `serial` among the bucket's used entries; its
// bucket comes from Mix(seed_ + serial).
struct PasswordGuard::DeviceEntry {
  uint64_t used;
  uint64_t lastFailure;
  uint32_t serial;
  uint32_t failures;
  uint32_t pending;
  uint32_t epoch;
  uint8_t penalised;
};

// The failures of one source against one device: the last wrong password (as a hash), and how
// many distinct ones came within the window. `used` is the last failure.
struct PasswordGuard::PairEntry {
  // PairKey(), which is always odd. Lookups also require the current epoch, so an entry from an
  // earlier epoch is never found and is eventually displaced by Take().
  uint64_t key;
  uint64_t used;
  uint64_t lastWrong;
  uint32_t failures;
  uint32_t epoch;     // entries of an earlier epoch count as gone (lifting all forgets them)
  uint8_t penalised;  // unused
};

// A source that passed a device's password; `used` is the last pass.
struct PasswordGuard::TrustEntry {
  // Keyed by the same PairKey() as PairEntry, but with no epoch, so lifting all penalties leaves
  // trust in place.
  uint64_t key;
  uint64_t used;
  uint8_t penalised;  // unused
};

// The unauthenticated connections of one source; free while `count` is 0.
struct PasswordGuard::ConnEntry {
  // Has no `used`, so Find() and Take() are not used on it; OpenConnection() scans the bucket by
  // `count` itself.
  uint64_t hi, lo;
  uint32_t count;
};

// A fixed table of buckets of four entries; an entry's bucket comes from a keyed hash of its
// key, and a new entry takes an empty place of its bucket or the one used longest ago. Locks
// are striped over the buckets.
template <typename Entry>
class PasswordGuard::Table {
 public:
  // Required because entries come from calloc and are reset with memset; no constructor ever runs
  // on them.
  static_assert(std::is_trivial_v<Entry>);
  static constexpr size_t kWays = 4;
  static constexpr size_t kStripes = 64;

  // Rounds up to a power of two number of buckets: 65536 slots give 16384 buckets, 5 slots give 2
  // buckets (8 entries), and 0 slots give 1 bucket.
  explicit Table(size_t slots) {
    size_t buckets = 1;
    while (buckets * kWays < slots) buckets <<= 1;
    buckets_ = buckets;
    // calloc zero-fills, so every entry starts with used == 0, which means empty.
    entries_.reset(static_cast<Entry*>(std::calloc(buckets * kWays, sizeof(Entry))));
    if (!entries_) throw std::bad_alloc();
  }
  size_t Buckets() const { return buckets_; }
  // Keeps the low bits of the hash; the mask works only because buckets_ is a power of two.
  size_t BucketOf(uint64_t hash) const { return static_cast<size_t>(hash) & (buckets_ - 1); }
  Entry* Bucket(size_t bucket) { return entries_.get() + bucket * kWays; }
  // Buckets b and b + 64 share a mutex; one lock covers all four entries of a bucket.
  std::mutex& Lock(size_t bucket) { return locks_[bucket % kStripes]; }

  // The entry of the bucket for which `match` holds, or null.
  template <typename Match>
  static Entry* Find(Entry* bucket, Match match) {
    for (size_t i = 0; i < kWays; ++i)
      if (bucket[i].used != 0 && match(bucket[i])) return &bucket[i];
    return nullptr;
  }
  // The place for a new entry: an empty one, else the one used longest ago, sparing those
  // under a penalty while there are others. Its bytes are cleared.
  static Entry* Take(Entry* bucket) {
    Entry* victim = nullptr;
    for (size_t i = 0; i < kWays; ++i) {
      Entry& e = bucket[i];
      if (e.used == 0) {
        victim = &e;
        break;
      }
      // An empty place ends the search. Otherwise an unpenalised entry beats a penalised one, and
      // among equals the smaller `used` wins: with a penalised entry at used 5 and an unpenalised
      // one at 9, the unpenalised one goes. If all four are penalised, the oldest of them goes.
      if (victim == nullptr || (victim->penalised && !e.penalised) ||
          (victim->penalised == e.penalised && e.used < victim->used))
        victim = &e;
    }
    // The cleared entry reads as empty until the caller sets its key and `used`, so each caller
    // must set `used`.
    std::memset(static_cast<void*>(victim), 0, sizeof(Entry));
    return victim;
  }

 private:
  struct Free {
    void operator()(Entry* e) const { std::free(e); }
  };
  // Freed with std::free because the memory comes from calloc.
  std::unique_ptr<Entry, Free> entries_;
  size_t buckets_ = 0;
  std::array<std::mutex, kStripes> locks_;
};

namespace {

// A start far from zero, so that "now - 0" is longer than any window: zero is "never".
constexpr uint64_t kTimeBase = uint64_t{1} << 40;
// The shortest gap between two journal lines of one event kind in Sweep().
constexpr uint64_t kJournalPeriodMs = 60000;

// Spreads every input bit over the whole word, so nearby keys land in unrelated buckets. Each step
// (xor-shift, odd multiply) is invertible, so distinct inputs give distinct outputs.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Two random_device draws and the steady clock are combined, so bucket positions differ from one
// run to the next.
uint64_t RandomSeed() {
  std::random_device device;
  const uint64_t high = device();
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return Mix(high << 32 ^ device() ^ now);
}

// Failures that still count at `now`.
template <typename Entry>
uint32_t Counted(const Entry& e, uint64_t now, uint64_t windowMs, uint32_t epoch) {
  // All failures count at once, or none do. They count only while the epoch is current, some
  // failure happened (lastFailure != 0), and at most windowMs has passed since the last one. With
  // a window of 900000, a failure at T still counts at T + 900000 and is gone at T + 900001.
  return e.epoch == epoch && e.lastFailure != 0 && now - e.lastFailure <= windowMs ? e.failures : 0;
}

template <typename Entry>
bool UnderPenalty(const Entry& e, uint64_t now, uint64_t windowMs, uint32_t epoch,
                  uint32_t threshold) {
  return Counted(e, now, windowMs, epoch) >= threshold;
}

// Counts one more failure at `now`; true when it puts the entry under a penalty it was not
// known to be under.
template <typename Entry>
bool CountFailure(Entry& e, uint64_t now, uint64_t windowMs, uint32_t epoch, uint32_t threshold) {
  // A count that has lapsed, or that belongs to an earlier epoch, restarts from zero before this
  // failure is added.
  if (Counted(e, now, windowMs, epoch) == 0) e.failures = 0;
  e.epoch = epoch;
  ++e.failures;
  e.lastFailure = now;
  e.used = now;
  // `penalised` stays set until Sweep() sees the entry leave, so each stay under a penalty is
  // reported once. With a threshold of 10, the 10th failure returns true and the 11th returns
  // false.
  if (e.penalised || e.failures < threshold) return false;
  e.penalised = 1;
  return true;
}

bool ParseSerial(std::string_view text, uint32_t& serial) {
  // At most eight digits, so `value` cannot overflow; "00000001" gives 1, and "12345678" is
  // rejected by the range check below. `serial` is written even when false is returned.
  if (text.empty() || text.size() > 8) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  serial = static_cast<uint32_t>(value);
  return value > 0 && value <= 9999999;
}

}  // namespace

// ---- PasswordGuard ----

PasswordGuard::PasswordGuard(const Clock& clock) : clock_(clock), seed_(RandomSeed()) {
  // Taking the tick now means the first Now() adds only the time since construction.
  lastTick_ = clock_.TickCount();
  // Starting at kTimeBase keeps Now() nonzero, and makes now - 0 longer than any window.
  elapsed_ = kTimeBase;
}

PasswordGuard::~PasswordGuard() = default;

void PasswordGuard::Configure(const GuardSettings& settings) {
  settings_ = settings;
  settings_.maxDelayMs = std::max(settings_.maxDelayMs, uint32_t{1});
  settings_.firstDelayMs = std::clamp(settings_.firstDelayMs, uint32_t{1}, settings_.maxDelayMs);
  // A threshold of 0 would make UnderPenalty() true with no failure counted at all, so thresholds
  // are at least 1.
  settings_.sourceFailures = std::max(settings_.sourceFailures, uint32_t{1});
  settings_.deviceFailures = std::max(settings_.deviceFailures, uint32_t{1});
  on_ = settings_.on;
  // With the guard off no table is made; the other methods check on_ (or connections_) before
  // touching one.
  if (!on_) return;
  sources_ = std::make_unique<Table<SourceEntry>>(settings_.sourceSlots);
  devices_ = std::make_unique<Table<DeviceEntry>>(settings_.deviceSlots);
  pairs_ = std::make_unique<Table<PairEntry>>(settings_.pairSlots);
  trust_ = std::make_unique<Table<TrustEntry>>(settings_.trustSlots);
  connections_ = std::make_unique<Table<ConnEntry>>(settings_.connectionSlots);
}

uint64_t PasswordGuard::Now() {
  std::lock_guard<std::mutex> lock(clockMu_);
  const uint32_t tick = clock_.TickCount();
  // Unsigned 32-bit subtraction survives a wrap of the tick count: a last tick of 0xFFFFFFF0 and a
  // new tick of 0x10 add 32 ms. This holds as long as calls come less than 2^32 ms apart.
  elapsed_ += static_cast<uint32_t>(tick - lastTick_);
  lastTick_ = tick;
  return elapsed_;
}

PasswordGuard::SourceKey PasswordGuard::KeyOf(const ClientAddress& address) {
  SourceKey key;
  // All unknown addresses share the key {0, 0}, which KeyText() shows as "?".
  if (!address.known) return key;
  uint64_t high = 0;
  uint64_t low = 0;
  // bytes[0..7] become `high` and bytes[8..15] become `low`, most significant first. An IPv4 key
  // keeps only `low`, and an IPv6 key only `high`.
  for (size_t i = 0; i < 8; ++i) high = high << 8 | address.bytes[i];
  for (size_t i = 8; i < 16; ++i) low = low << 8 | address.bytes[i];
  if (address.IsIPv4()) {
    key.lo = low;  // ::ffff:a.b.c.d, never 0 or 1
  } else {
    key.hi = high;
    key.lo = 1;  // the /64 of an IPv6 address
  }
  return key;
}

std::string PasswordGuard::KeyText(const SourceKey& key) {
  // Decodes the three key shapes by `lo`: 0 is unknown, 1 is an IPv6 /64 with its low half zeroed,
  // and anything else holds an IPv4 address in its low 32 bits.
  if (key.lo == 0) return "?";
  if (key.lo != 1) return FormatIPv4(static_cast<uint32_t>(key.lo));
  uint8_t bytes[16] = {};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(key.hi >> (56 - 8 * i));
  return FormatIPv6(bytes) + "/64";
}

uint64_t PasswordGuard::SourceHash(const SourceKey& key) const {
  // Seeded by seed_, and `hi` and `lo` enter at different stages, so swapping them changes the
  // hash.
  return Mix(seed_ ^ Mix(key.hi + 0x9e3779b97f4a7c15ull) ^ key.lo);
}

uint64_t PasswordGuard::PairKey(const SourceKey& source, uint32_t serial) const {
  // The or-ing with 1 keeps the key nonzero. The same key picks buckets in both pairs_ and trust_.
  return Mix(SourceHash(source) ^ Mix(seed_ + serial)) | 1;
}

uint64_t PasswordGuard::PasswordHash(const CheckedPassword& password) const {
  uint64_t bytes = 0;
  std::memcpy(&bytes, password.data(), sizeof bytes);
  // Hashes the eight password bytes with the seed. The or-ing with 1 makes the result nonzero, so
  // the zero `lastWrong` of a fresh PairEntry never matches and the first mismatch always counts.
  return Mix(Mix(seed_ ^ 0x5bd1e9955bd1e995ull) ^ bytes) | 1;
}

uint32_t PasswordGuard::DelayFor(uint32_t excess) const {
  uint64_t delay = settings_.firstDelayMs;
  // With firstDelayMs 2000 and maxDelayMs 15000, an excess of 1 gives 2000, 2 gives 4000 and 3
  // gives 8000. An excess of 4 doubles to 16000, which the clamp cuts to 15000, as it does for
  // every larger excess.
  for (uint32_t i = 1; i < excess && delay < settings_.maxDelayMs; ++i) delay *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, settings_.maxDelayMs));
}

bool PasswordGuard::Exempt(const ClientAddress& source) const {
  return settings_.trusted.Contains(source);
}

Admission PasswordGuard::Admit(const ClientAddress& source, uint32_t serial,
                               const CheckedPassword& password) {
  Admission a;
  // Returns a Check with no wait and no charge.
  if (!on_ || Exempt(source)) return a;
  const uint64_t now = Now();
  const uint32_t epoch = epoch_.load(std::memory_order_relaxed);
  const uint64_t window = settings_.windowMs;
  const SourceKey key = KeyOf(source);
  // The order is pair, trust, device, then source. A return after the device step leaves
  // chargedDevice set in `a`, and Report() must return that charge.
  const uint64_t pair = PairKey(key, serial);

  // The same wrong password again tells nobody anything new: it is checked (the stored
  // password may have changed to it meanwhile) and never counted.
  uint32_t strikes = 0;
  {
    const size_t b = pairs_->BucketOf(pair);
    std::lock_guard<std::mutex> lock(pairs_->Lock(b));
    const PairEntry* e = Table<PairEntry>::Find(
        pairs_->Bucket(b), [&](const PairEntry& p) { return p.key == pair && p.epoch == epoch; });
    // An entry whose last failure is older than the window acts as none.
    if (e != nullptr && now - e->used <= window) {
      // The same wrong password is let through with no charge and no wait.
      if (e->lastWrong == PasswordHash(password)) return a;
      strikes = e->failures;
    }
  }
  // A source that passed this device's password lately goes on at full speed.
  if (strikes < settings_.pairStrikes) {
    const size_t b = trust_->BucketOf(pair);
    std::lock_guard<std::mutex> lock(trust_->Lock(b));
    const TrustEntry* e = Table<TrustEntry>::Find(
        trust_->Bucket(b), [pair](const TrustEntry& t) { return t.key == pair; });
    // A trusted source skips both the device limit and the source limit, so a device refusal never
    // reaches it.
    if (e != nullptr && now - e->used <= settings_.trustMs) return a;
  }
  {
    const size_t b = devices_->BucketOf(Mix(seed_ + serial));
    std::lock_guard<std::mutex> lock(devices_->Lock(b));
    DeviceEntry* bucket = devices_->Bucket(b);
    DeviceEntry* e = Table<DeviceEntry>::Find(
        bucket, [serial](const DeviceEntry& d) { return d.serial == serial; });
    if (e == nullptr) {
      // Created on the first Admit() even before any failure, so a device with no failures takes a
      // place too.
      e = Table<DeviceEntry>::Take(bucket);
      e->serial = serial;
    }
    e->used = now;
    const uint32_t counted = Counted(*e, now, window, epoch);
    if (counted >= settings_.deviceFailures) {
      a.kind = Admission::Kind::RefusedByDevice;
      return a;
    }
    // With a threshold of 10, 8 counted failures and 2 pending give 10, so the check must Settle.
    // With 1 pending it is admitted, and pending becomes 2.
    if (counted + e->pending >= settings_.deviceFailures) {
      a.kind = Admission::Kind::Settle;
      return a;
    }
    ++e->pending;
    a.chargedDevice = true;
  }
  {
    const size_t b = sources_->BucketOf(SourceHash(key));
    std::lock_guard<std::mutex> lock(sources_->Lock(b));
    SourceEntry* bucket = sources_->Bucket(b);
    SourceEntry* e = Table<SourceEntry>::Find(
        bucket, [&key](const SourceEntry& s) { return s.hi == key.hi && s.lo == key.lo; });
    if (e == nullptr) {
      e = Table<SourceEntry>::Take(bucket);
      e->hi = key.hi;
      e->lo = key.lo;
    }
    e->used = now;
    const uint32_t counted = Counted(*e, now, window, epoch);
    const uint32_t charged = counted + e->pending;
    // Settle applies only while the source still has free failures that the checks in flight could
    // use up. Once the counted failures alone reach the threshold, checks are spaced out instead.
    if (counted < settings_.sourceFailures && charged >= settings_.sourceFailures) {
      a.kind = Admission::Kind::Settle;
      return a;
    }
    if (charged >= settings_.sourceFailures) {
      // One check at a time, each its pause after the one before it, or after now.
      const uint64_t start =
          std::max(now, e->nextSlot) + DelayFor(charged + 1 - settings_.sourceFailures);
      if (start - now > settings_.maxDelayMs) {
        // The refusal leaves nextSlot and pending unchanged.
        a.kind = Admission::Kind::RefusedBySource;
        return a;
      }
      a.waitMs = static_cast<uint32_t>(start - now);
      e->nextSlot = start;
    }
    ++e->pending;
    a.chargedSource = true;
  }
  return a;
}

void PasswordGuard::Report(const ClientAddress& source, uint32_t serial,
                           const CheckedPassword& password, CheckResult result,
                           const Admission& admission) {
  // Undecided results only give charges back. A match refreshes trust, and a mismatch updates the
  // pair entry and may count a failure.
  if (!on_ || Exempt(source)) return;
  const uint64_t now = Now();
  const uint32_t epoch = epoch_.load(std::memory_order_relaxed);
  const uint64_t window = settings_.windowMs;
  const SourceKey key = KeyOf(source);
  const uint64_t pair = PairKey(key, serial);
  bool counts = false;
  if (result == CheckResult::Match) {
    const size_t b = trust_->BucketOf(pair);
    std::lock_guard<std::mutex> lock(trust_->Lock(b));
    TrustEntry* bucket = trust_->Bucket(b);
    TrustEntry* e =
        Table<TrustEntry>::Find(bucket, [pair](const TrustEntry& t) { return t.key == pair; });
    if (e == nullptr) {
      e = Table<TrustEntry>::Take(bucket);
      e->key = pair;
    }
    e->used = now;
  } else if (result == CheckResult::Mismatch) {
    const uint64_t wrong = PasswordHash(password);
    const size_t b = pairs_->BucketOf(pair);
    std::lock_guard<std::mutex> lock(pairs_->Lock(b));
    PairEntry* bucket = pairs_->Bucket(b);
    PairEntry* e = Table<PairEntry>::Find(
        bucket, [&](const PairEntry& p) { return p.key == pair && p.epoch == epoch; });
    // A pair entry idle past the window is reset, so its failures and its last wrong password are
    // forgotten. Take() clears a new entry already; the memset is needed for the reused stale one.
    if (e == nullptr || now - e->used > window) {
      if (e == nullptr) e = Table<PairEntry>::Take(bucket);
      std::memset(static_cast<void*>(e), 0, sizeof *e);
      e->key = pair;
      e->epoch = epoch;
    }
    // A repeat of the last wrong password counts no failure for the device or the source.
    counts = e->lastWrong != wrong;
    if (counts) {
      e->lastWrong = wrong;
      ++e->failures;
    }
    e->used = now;
  }
  if (admission.chargedDevice || counts) {
    const size_t b = devices_->BucketOf(Mix(seed_ + serial));
    bool entered = false;
    {
      std::lock_guard<std::mutex> lock(devices_->Lock(b));
      DeviceEntry* bucket = devices_->Bucket(b);
      DeviceEntry* e = Table<DeviceEntry>::Find(
          bucket, [serial](const DeviceEntry& d) { return d.serial == serial; });
      // An entry is created only to count a failure. If only a charge is due and the entry gave
      // way meanwhile, there is nothing to return.
      if (e == nullptr && counts) {
        e = Table<DeviceEntry>::Take(bucket);
        e->serial = serial;
      }
      if (e != nullptr) {
        // The pending > 0 check keeps the count from wrapping when the entry was replaced since
        // Admit().
        if (admission.chargedDevice && e->pending > 0) --e->pending;
        if (counts) entered = CountFailure(*e, now, window, epoch, settings_.deviceFailures);
      }
    }
    // The bucket lock is released first, because Sweep() takes penalisedMu_ before bucket locks;
    // holding a bucket lock here would invert that order.
    if (entered) {
      Note(kDeviceIn, std::to_string(serial));
      std::lock_guard<std::mutex> lock(penalisedMu_);
      penalisedDevices_.push_back(serial);
    }
  }
  if (admission.chargedSource || counts) {
    const size_t b = sources_->BucketOf(SourceHash(key));
    bool entered = false;
    {
      std::lock_guard<std::mutex> lock(sources_->Lock(b));
      SourceEntry* bucket = sources_->Bucket(b);
      SourceEntry* e = Table<SourceEntry>::Find(
          bucket, [&key](const SourceEntry& s) { return s.hi == key.hi && s.lo == key.lo; });
      if (e == nullptr && counts) {
        e = Table<SourceEntry>::Take(bucket);
        e->hi = key.hi;
        e->lo = key.lo;
      }
      if (e != nullptr) {
        if (admission.chargedSource && e->pending > 0) --e->pending;
        if (counts) entered = CountFailure(*e, now, window, epoch, settings_.sourceFailures);
      }
    }
    if (entered) {
      Note(kSourceIn, KeyText(key));
      std::lock_guard<std::mutex> lock(penalisedMu_);
      penalisedSources_.push_back(key);
    }
  }
}

bool PasswordGuard::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(stopMu_);
  // Returns true when the full time passed without Stop(). Returns false as soon as Stop() is
  // called, and at once if it already was.
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void PasswordGuard::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    // stopping_ is set under the lock, so a waiter between its predicate check and its sleep
    // cannot miss the notification.
    stopping_ = true;
  }
  stopped_.notify_all();
}

bool PasswordGuard::OpenConnection(const ClientAddress& source, int64_t& slot) {
  slot = -1;
  if (!on_ || Exempt(source)) return true;
  const uint64_t now = Now();
  const uint32_t epoch = epoch_.load(std::memory_order_relaxed);
  const SourceKey key = KeyOf(source);
  const uint64_t hash = SourceHash(key);
  bool penalised = false;
  {
    const size_t b = sources_->BucketOf(hash);
    std::lock_guard<std::mutex> lock(sources_->Lock(b));
    const SourceEntry* e = Table<SourceEntry>::Find(
        sources_->Bucket(b),
        [&key](const SourceEntry& s) { return s.hi == key.hi && s.lo == key.lo; });
    penalised =
        e != nullptr && UnderPenalty(*e, now, settings_.windowMs, epoch, settings_.sourceFailures);
  }
  uint32_t cap = settings_.unauthenticatedConnections;
  if (penalised && settings_.penaltyConnections > 0)
    cap = cap == 0 ? settings_.penaltyConnections : std::min(cap, settings_.penaltyConnections);
  // An uncounted connection keeps slot -1.
  if (cap == 0) return true;
  const size_t b = connections_->BucketOf(hash);
  std::lock_guard<std::mutex> lock(connections_->Lock(b));
  ConnEntry* bucket = connections_->Bucket(b);
  ConnEntry* free = nullptr;
  for (size_t i = 0; i < Table<ConnEntry>::kWays; ++i) {
    ConnEntry& e = bucket[i];
    if (e.count > 0 && e.hi == key.hi && e.lo == key.lo) {
      if (e.count >= cap) return false;
      ++e.count;
      // The slot is the global entry index, bucket * 4 + way, which ReleaseConnection() splits
      // back apart.
      slot = static_cast<int64_t>(b * Table<ConnEntry>::kWays + i);
      return true;
    }
    if (e.count == 0 && free == nullptr) free = &e;
  }
  // A bucket full of other sources' connections: this one goes uncounted.
  if (free == nullptr) return true;
  free->hi = key.hi;
  free->lo = key.lo;
  free->count = 1;
  slot = static_cast<int64_t>(b * Table<ConnEntry>::kWays) + (free - bucket);
  return true;
}

void PasswordGuard::ReleaseConnection(int64_t slot) {
  if (slot < 0 || !connections_) return;
  // Reverses OpenConnection's encoding; a second release of a slot whose count is already 0
  // changes nothing.
  const auto index = static_cast<size_t>(slot);
  const size_t b = index / Table<ConnEntry>::kWays;
  std::lock_guard<std::mutex> lock(connections_->Lock(b));
  ConnEntry& e = connections_->Bucket(b)[index % Table<ConnEntry>::kWays];
  if (e.count > 0) --e.count;
}

// Keeps only a count and the last name per kind; Sweep() folds these into one line.
void PasswordGuard::Note(EventKind kind, const std::string& what) {
  std::lock_guard<std::mutex> lock(eventsMu_);
  ++events_[kind].count;
  events_[kind].last = what;
}

// The entry pointer is valid only inside `fn`, while the bucket lock is held.
template <typename Fn>
void PasswordGuard::AtSource(const SourceKey& key, Fn fn) {
  const size_t b = sources_->BucketOf(SourceHash(key));
  std::lock_guard<std::mutex> lock(sources_->Lock(b));
  fn(Table<SourceEntry>::Find(sources_->Bucket(b), [&key](const SourceEntry& s) {
    return s.hi == key.hi && s.lo == key.lo;
  }));
}

template <typename Fn>
void PasswordGuard::AtDevice(uint32_t serial, Fn fn) {
  const size_t b = devices_->BucketOf(Mix(seed_ + serial));
  std::lock_guard<std::mutex> lock(devices_->Lock(b));
  fn(Table<DeviceEntry>::Find(devices_->Bucket(b),
                              [serial](const DeviceEntry& d) { return d.serial == serial; }));
}

std::vector<std::string> PasswordGuard::Sweep(Metrics* metrics) {
  std::vector<std::string> lines;
  if (!on_) return lines;
  const uint64_t now = Now();
  const uint32_t epoch = epoch_.load(std::memory_order_relaxed);
  const uint64_t window = settings_.windowMs;
  // Only the entries that came under a penalty are looked at, so that a sweep reads no page of
  // the tables that no failure has reached. Those that left it (or gave way to another entry)
  // leave the lists, with the journal's note.
  {
    std::lock_guard<std::mutex> lock(penalisedMu_);
    const auto keyLess = [](const SourceKey& a, const SourceKey& b) {
      return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
    };
    // Sorting and dropping duplicates removes the keys Report() pushed twice.
    std::sort(penalisedSources_.begin(), penalisedSources_.end(), keyLess);
    penalisedSources_.erase(std::unique(penalisedSources_.begin(), penalisedSources_.end()),
                            penalisedSources_.end());
    std::erase_if(penalisedSources_, [&](const SourceKey& key) {
      bool left = false;
      AtSource(key, [&](SourceEntry* e) {
        // A key stays listed only if its entry exists, is still flagged and is still under
        // penalty. A lapsed, lifted or displaced entry leaves with a note, and clearing the flag
        // lets its next penalty be reported again.
        if (e != nullptr && e->penalised &&
            UnderPenalty(*e, now, window, epoch, settings_.sourceFailures))
          return;
        if (e != nullptr) e->penalised = 0;
        left = true;
      });
      if (left) Note(kSourceOut, KeyText(key));
      return left;
    });
    std::sort(penalisedDevices_.begin(), penalisedDevices_.end());
    penalisedDevices_.erase(std::unique(penalisedDevices_.begin(), penalisedDevices_.end()),
                            penalisedDevices_.end());
    std::erase_if(penalisedDevices_, [&](uint32_t serial) {
      bool left = false;
      AtDevice(serial, [&](DeviceEntry* e) {
        if (e != nullptr && e->penalised &&
            UnderPenalty(*e, now, window, epoch, settings_.deviceFailures))
          return;
        if (e != nullptr) e->penalised = 0;
        left = true;
      });
      if (left) Note(kDeviceOut, std::to_string(serial));
      return left;
    });
    if (metrics != nullptr) {
      metrics->penaltySources.Set(static_cast<int64_t>(penalisedSources_.size()));
      metrics->penaltyDevices.Set(static_cast<int64_t>(penalisedDevices_.size()));
    }
  }

  // The two halves of each kind's journal line, in EventKind order, placed around the source or
  // serial.
  static constexpr const char* kTexts[kEventKinds][2] = {
      {"Подбор пароля: проверки паролей с адреса ", " замедлены"},
      {"Подбор пароля: проверки паролей с адреса ", " больше не замедляются"},
      {"Подбор пароля: прибор ", " закрыт для проверок с новых адресов"},
      {"Подбор пароля: прибор ", " снова открыт для всех адресов"},
  };
  std::lock_guard<std::mutex> lock(eventsMu_);
  for (size_t k = 0; k < kEventKinds; ++k) {
    Events& e = events_[k];
    // At most one line per kind every kJournalPeriodMs; events in between add to the count and
    // replace the name. lastLineAt 0 lets the first line out at once.
    if (e.count == 0 || (e.lastLineAt != 0 && now - e.lastLineAt < kJournalPeriodMs)) continue;
    std::string line = kTexts[k][0] + e.last + kTexts[k][1];
    if (e.count > 1) line += " (всего: " + std::to_string(e.count) + ")";
    lines.push_back(std::move(line));
    e.count = 0;
    e.lastLineAt = now;
  }
  return lines;
}

std::string PasswordGuard::List() {
  if (!on_) return "penalties are off\n";
  const uint64_t now = Now();
  const uint32_t epoch = epoch_.load(std::memory_order_relaxed);
  const uint64_t window = settings_.windowMs;
  // Rounds up to whole seconds: 500 ms left shows as 1. It cannot underflow, since it runs only
  // after UnderPenalty() has held.
  const auto secondsLeft = [&](uint64_t lastFailure) {
    return std::to_string((lastFailure + window - now + 999) / 1000);
  };
  std::string out;
  std::lock_guard<std::mutex> lock(penalisedMu_);
  // The list is not deduplicated here, so a key pushed twice since the last sweep gives two lines.
  for (const SourceKey& key : penalisedSources_) {
    AtSource(key, [&](const SourceEntry* e) {
      if (e == nullptr || !UnderPenalty(*e, now, window, epoch, settings_.sourceFailures)) return;
      out += "source " + KeyText(key) + ": " + std::to_string(e->failures) +
             " failed checks, checks spaced out, " + secondsLeft(e->lastFailure) + " s left\n";
    });
  }
  for (const uint32_t serial : penalisedDevices_) {
    AtDevice(serial, [&](const DeviceEntry* e) {
      if (e == nullptr || !UnderPenalty(*e, now, window, epoch, settings_.deviceFailures)) return;
      out += "device " + std::to_string(serial) + ": " + std::to_string(e->failures) +
             " failed checks, refused to new sources, " + secondsLeft(e->lastFailure) + " s left\n";
    });
  }
  return out.empty() ? "no penalties\n" : out;
}

std::string PasswordGuard::Lift(std::string_view what) {
  if (!on_) return "penalties are off\n";
  const bool all = what == "all";
  uint32_t serial = 0;
  // "all" is tested first, then a serial, then an address; "12345678" fails as a serial and is
  // tried as an address.
  const bool bySerial = !all && ParseSerial(what, serial);
  const ClientAddress address = all || bySerial ? ClientAddress() : ClientAddress::Parse(what);
  if (!all && !bySerial && !address.known)
    return "not a serial number, an address or \"all\": " + std::string(what) + "\n";
  const uint64_t now = Now();
  const uint32_t epoch = epoch_.load(std::memory_order_relaxed);
  const uint64_t window = settings_.windowMs;
  // The entries forget their failures; the next sweep writes the journal's lines for those
  // that were under a penalty.
  size_t lifted = 0;
  // Clears the counts and the queue of turns but leaves the flag and the list entry; the next
  // Sweep() finds the entry no longer under penalty and writes its line.
  const auto liftSource = [&](SourceEntry* e) {
    if (e == nullptr) return;
    if (UnderPenalty(*e, now, window, epoch, settings_.sourceFailures)) ++lifted;
    e->failures = 0;
    e->lastFailure = 0;
    e->nextSlot = 0;
  };
  const auto liftDevice = [&](DeviceEntry* e) {
    if (e == nullptr) return;
    if (UnderPenalty(*e, now, window, epoch, settings_.deviceFailures)) ++lifted;
    e->failures = 0;
    e->lastFailure = 0;
  };
  std::lock_guard<std::mutex> lock(penalisedMu_);
  // Only listed entries are cleared by name. The epoch bump voids every other counted failure and
  // every pair entry, but not trust.
  if (all) {
    for (const SourceKey& key : penalisedSources_) AtSource(key, liftSource);
    for (const uint32_t s : penalisedDevices_) AtDevice(s, liftDevice);
    // Known sources that struck out are known again.
    epoch_.fetch_add(1, std::memory_order_relaxed);
  } else if (bySerial) {
    // Works on any existing entry, listed or not; `lifted` counts only those that were under a
    // penalty.
    AtDevice(serial, liftDevice);
  } else {
    AtSource(KeyOf(address), liftSource);
  }
  return "penalties lifted: " + std::to_string(lifted) + "\n";
}

// ---- GuardedConnection ----

bool GuardedConnection::Open(PasswordGuard& guard, const ClientAddress& source, PortMetrics& port) {
  // Releases any slot held from an earlier Open(), so reopening does not leave a count behind; on
  // refusal slot_ stays -1.
  Authenticated();
  guard_ = &guard;
  port_ = &port;
  source_ = source;
  if (guard.OpenConnection(source, slot_)) return true;
  port.refusedUnauthenticated.Inc();
  return false;
}

// Safe to call more than once, since slot_ becomes -1; the destructor calls it too.
void GuardedConnection::Authenticated() {
  if (slot_ < 0) return;
  guard_->ReleaseConnection(slot_);
  slot_ = -1;
}

Admission GuardedConnection::Admit(uint32_t serial, const CheckedPassword& password) {
  for (uint32_t tries = 0;; ++tries) {
    Admission a = guard_->Admit(source_, serial, password);
    if (a.kind != Admission::Kind::Settle) return a;
    // Gives back the device charge a Settle may carry before asking again.
    guard_->Report(source_, serial, password, CheckResult::Undecided, a);
    // Checks that stay in flight this long are not running: count it as the source's refusal.
    if (tries >= kSettleTries || !guard_->Wait(kSettlePauseMs)) {
      a.kind = Admission::Kind::RefusedBySource;
      a.chargedDevice = false;
      a.chargedSource = false;
      return a;
    }
  }
}

bool GuardedConnection::Proceed(const Admission& admission) {
  switch (admission.kind) {
    case Admission::Kind::Settle:  // never returned by Admit() above
    case Admission::Kind::RefusedBySource:
      port_->refusedBySource.Inc();
      return false;
    case Admission::Kind::RefusedByDevice:
      port_->refusedByDevice.Inc();
      return false;
    case Admission::Kind::Check:
      break;
  }
  // A Check with no turn to wait for runs at once.
  if (admission.waitMs == 0) return true;
  port_->checksDelayed.Inc();
  // A Stop() during the wait turns the check into a refusal by the source.
  if (guard_->Wait(admission.waitMs)) return true;
  port_->refusedBySource.Inc();
  return false;
}

void GuardedConnection::PauseAfterRefusals() {
  if (!refusedSincePause_ || guard_ == nullptr) return;
  // The flag is cleared before waiting, so one pause covers all refusals so far; after Stop() the
  // wait returns at once.
  refusedSincePause_ = false;
  guard_->Wait(kRefusalPauseMs);
}

GuardedConnection::Outcome GuardedConnection::Settled(CheckResult result) {
  if (result == CheckResult::Mismatch) port_->passwordFailures.Inc();
  // A pass frees the connection's unauthenticated slot.
  if (result == CheckResult::Match) Authenticated();
  return Plain(result);
}

}  // namespace orbitrace

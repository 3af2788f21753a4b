/*
 * Checks OsError, a value holding one system error number: errno on POSIX and the thread's last
 * error on Windows. Capture takes the current error at once, so later failures do not change it;
 * FromCode builds one from a number. The tests check ok(), Text() and the category questions for
 * each code, and that ThrowIfFailed raises std::system_error naming the failed call. They also
 * check that RetryOnInterrupt repeats a call only while it fails as interrupted.
 */
#include "platform/OsError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include "platform/win32/WinApi.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orbitrace {
namespace {

// Leaves `code` as the calling thread's last system error, as a failed call would.
void SetSystemError(int code) {
#ifdef _WIN32
  // On Windows, Capture must read this per-thread value, since the RetryOnInterrupt test relies on
  // it.
  SetLastError(static_cast<DWORD>(code));
#else
  errno = code;
#endif
}

#ifdef _WIN32
// Winsock numbers, because on Windows the would-block and interrupted questions answer to socket
// errors.
constexpr int kWouldBlock = WSAEWOULDBLOCK;
constexpr int kInterrupted = WSAEINTR;
#else
constexpr int kWouldBlock = EAGAIN;
constexpr int kInterrupted = EINTR;
#endif

// The error is the failed call's, whatever the calls after it leave behind.
TEST(OsErrorTest, CaptureKeepsTheFailedCallsError) {
#ifdef _WIN32
  // The directory is missing too, so Windows reports ERROR_PATH_NOT_FOUND rather than
  // ERROR_FILE_NOT_FOUND, and IsNotFound must cover both.
  ASSERT_EQ(GetFileAttributesW(L"C:\\nonexistent-orbitrace\\f"), INVALID_FILE_ATTRIBUTES);
  const OsError missing = OsError::Capture();
  ASSERT_FALSE(CloseHandle(nullptr));  // a later failure changes the last error
  // A second, unrelated error is left behind, so an OsError that read the system error lazily
  // would report "already exists" here.
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_FALSE(missing.Text().empty());
#else
  // Fails with ENOENT because no such directory exists; O_CLOEXEC has no effect on the result.
  ASSERT_LT(::open("/nonexistent-orbitrace/f", O_RDONLY | O_CLOEXEC), 0);
  const OsError missing = OsError::Capture();
  ASSERT_LT(::close(-1), 0);  // a later failure changes errno
  errno = EEXIST;
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ENOENT);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(missing.Text(), "No such file or directory");
#endif
}

TEST(OsErrorTest, AnswersFollowTheErrorNumber) {
  struct Case {
    int code;
    const char* text;  // null where the system's wording varies (Windows: by version, language)
    bool notFound, fileExists, sharingConflict, interrupted, wouldBlock;
  } cases[] = {
      {0, "", false, false, false, false, false},
#ifdef _WIN32
      {ERROR_FILE_NOT_FOUND, nullptr, true, false, false, false, false},
      {ERROR_PATH_NOT_FOUND, nullptr, true, false, false, false, false},
      {ERROR_FILE_EXISTS, nullptr, false, true, false, false, false},
      {ERROR_ALREADY_EXISTS, nullptr, false, true, false, false, false},
      {ERROR_SHARING_VIOLATION, nullptr, false, false, true, false, false},
      {ERROR_LOCK_VIOLATION, nullptr, false, false, true, false, false},
      {WSAEINTR, nullptr, false, false, false, true, false},
      {WSAEWOULDBLOCK, nullptr, false, false, false, false, true},
      {ERROR_ACCESS_DENIED, nullptr, false, false, false, false, false},
      {99999, "Error 99999", false, false, false, false, false},  // a number with no message
#else
      {ENOENT, "No such file or directory", true, false, false, false, false},
      {EEXIST, "File exists", false, true, false, false, false},
      {EBUSY, "Device or resource busy", false, false, true, false, false},
      {EINTR, "Interrupted system call", false, false, false, true, false},
      {EAGAIN, "Resource temporarily unavailable", false, false, false, false, true},
      {EACCES, "Permission denied", false, false, false, false, false},
#endif
  };
  for (const Case& c : cases) {
    const OsError e = OsError::FromCode(c.code);
    // Only code zero counts as success; any other number, known or not, is a failure.
    EXPECT_EQ(e.ok(), c.code == 0) << c.code;
    const std::string text = e.Text();
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.code;
    } else {
      // The system's message as one line that a log line can go on after.
      ASSERT_FALSE(text.empty()) << c.code;
      // The text must be a single line with no trailing period or space, so a caller can append
      // more words after it.
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
      EXPECT_NE(text.back(), '.') << text;
      EXPECT_NE(text.back(), ' ') << text;
    }
    EXPECT_EQ(e.IsNotFound(), c.notFound) << c.code;
    EXPECT_EQ(e.IsFileExists(), c.fileExists) << c.code;
    EXPECT_EQ(e.IsSharingConflict(), c.sharingConflict) << c.code;
    EXPECT_EQ(e.IsInterrupted(), c.interrupted) << c.code;
    EXPECT_EQ(e.IsWouldBlock(), c.wouldBlock) << c.code;
  }
  // A default OsError must compare equal to code zero.
  EXPECT_EQ(OsError(), OsError::FromCode(0));
}

TEST(OsErrorTest, ThrowIfFailedNamesTheCall) {
  // A success throws nothing, whatever call name is given.
  EXPECT_NO_THROW(OsError().ThrowIfFailed("pthread_create"));
  try {
    OsError::FromCode(kWouldBlock).ThrowIfFailed("pthread_create");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), kWouldBlock);
    // 16 is the length of "pthread_create: ", so what() must start with the call name, a colon and
    // a space.
    EXPECT_EQ(std::strncmp(e.what(), "pthread_create: ", 16), 0) << e.what();
  }
}

TEST(OsErrorTest, RetryOnInterruptRepeatsOnlyInterruptedCalls) {
  // Interrupted twice, then done.
  int calls = 0;
  // The result has the lambda's own type, long here. Calls one and two fail as interrupted and are
  // repeated; call three returns 7, so there are three calls.
  const long done = RetryOnInterrupt([&]() -> long {
    if (++calls <= 2) {
      SetSystemError(kInterrupted);
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(done, 7);
  EXPECT_EQ(calls, 3);

  // Any other failure comes back at once, its error still there to capture.
  calls = 0;
  const int failed = RetryOnInterrupt([&] {
    ++calls;
    SetSystemError(kWouldBlock);
    return -1;
  });
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(calls, 1);
  // After giving up, RetryOnInterrupt leaves the call's own error in place, so Capture still sees
  // would-block.
  EXPECT_TRUE(OsError::Capture().IsWouldBlock());
}

}  // namespace
}  // namespace orbitrace

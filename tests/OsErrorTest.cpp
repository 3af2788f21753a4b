/*
 * Tests OsError, which keeps one error number, either copied from errno by Capture or given by
 * FromCode, and the RetryOnInterrupt helper. Capture must copy errno at once. FromCode maps each
 * number to its text and its yes/no checks. ThrowIfFailed turns a nonzero number into
 * std::system_error, and RetryOnInterrupt repeats a call only while it fails with EINTR.
 */
#include "platform/OsError.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orbitrace {
namespace {

// The error is the failed call's, whatever the calls after it leave in errno.
TEST(OsErrorTest, CaptureKeepsTheFailedCallsError) {
  ASSERT_LT(::open("/nonexistent-orbitrace/f", O_RDONLY | O_CLOEXEC), 0);
  const OsError missing = OsError::Capture();
  // close(-1) fails with EBADF, and EEXIST is then set by hand, so a late read of errno would show
  // neither ENOENT nor not-found.
  ASSERT_LT(::close(-1), 0);  // a later failure changes errno
  errno = EEXIST;
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ENOENT);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(missing.Text(), "No such file or directory");
}

TEST(OsErrorTest, AnswersFollowTheErrorNumber) {
  struct Case {
    int code;
    const char* text;
    bool notFound, fileExists, sharingConflict, interrupted, wouldBlock;
  } cases[] = {
      {0, "", false, false, false, false, false},
      {ENOENT, "No such file or directory", true, false, false, false, false},
      {EEXIST, "File exists", false, true, false, false, false},
      {EBUSY, "Device or resource busy", false, false, true, false, false},
      {EINTR, "Interrupted system call", false, false, false, true, false},
      {EAGAIN, "Resource temporarily unavailable", false, false, false, false, true},
      {EACCES, "Permission denied", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const OsError e = OsError::FromCode(c.code);
    EXPECT_EQ(e.ok(), c.code == 0) << c.code;
    EXPECT_EQ(e.Text(), c.text) << c.code;
    EXPECT_EQ(e.IsNotFound(), c.notFound) << c.code;
    EXPECT_EQ(e.IsFileExists(), c.fileExists) << c.code;
    EXPECT_EQ(e.IsSharingConflict(), c.sharingConflict) << c.code;
    EXPECT_EQ(e.IsInterrupted(), c.interrupted) << c.code;
    EXPECT_EQ(e.IsWouldBlock(), c.wouldBlock) << c.code;
  }
  // A default-built OsError equals the code-zero one, the no-error state.
  EXPECT_EQ(OsError(), OsError::FromCode(0));
}

TEST(OsErrorTest, ThrowIfFailedNamesTheCall) {
  EXPECT_NO_THROW(OsError().ThrowIfFailed("pthread_create"));
  try {
    OsError::FromCode(EAGAIN).ThrowIfFailed("pthread_create");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
    // The message starts with the call name, a colon and a space: "pthread_create: " is the 16
    // characters compared.
    EXPECT_EQ(std::strncmp(e.what(), "pthread_create: ", 16), 0) << e.what();
  }
}

TEST(OsErrorTest, RetryOnInterruptRepeatsOnlyInterruptedCalls) {
  // Interrupted twice, then done.
  int calls = 0;
  // Fails with EINTR on calls one and two and returns 7 on the third, so the helper must call
  // three times and pass the last result through.
  const long done = RetryOnInterrupt([&]() -> long {
    if (++calls <= 2) {
      errno = EINTR;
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
    errno = EAGAIN;
    return -1;
  });
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(calls, 1);
  // errno is still EAGAIN after the helper returns, so the caller can capture it straight away.
  EXPECT_TRUE(OsError::Capture().IsWouldBlock());
}

}  // namespace
}  // namespace orbitrace

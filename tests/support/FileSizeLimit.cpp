// The per-process file-size limit of the tests of failing writes (Linux only).
#include <signal.h>
#include <sys/resource.h>

#include "TestSupport.h"

namespace orbitrace::test {

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  old_ = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  applied_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_);
  setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace orbitrace::test

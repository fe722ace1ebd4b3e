// A test case after which the flasher's default log (/var/zet/Component.log) is not as it was
// before fails, naming the log: a run that forgot its own log would otherwise append a session to
// the machine's log and, for a user who may not write there, fail for a reason of its own.
// Linked into every test program.
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

constexpr const char* kDefaultLog = "/var/zet/Component.log";

struct LogState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};

  static LogState now() {
    LogState s;
    struct stat st;
    if (::stat(kDefaultLog, &st) != 0) return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    return s;
  }

  bool operator==(const LogState& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

class DefaultLogGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = LogState::now(); }
  // Runs while the case is still the current one, so the failure is the case's own.
  void OnTestEnd(const testing::TestInfo&) override {
    LogState after = LogState::now();
    if (after == before_) return;
    ADD_FAILURE() << kDefaultLog << (before_.exists ? " changed" : " was made")
                  << " while this case ran: every run of a test names a log in its scratch folder "
                     "(or another program on this machine wrote it meanwhile)";
  }

 private:
  LogState before_;
};

[[maybe_unused]] const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new DefaultLogGuard);
  return true;
}();

}  // namespace

// Replacing a file durably, under a seam that fails one call at a time and records the flushes.
#include "util/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;

// Records every call by name and path, and fails the one named in `fail` with `error`.
class Watched : public util::durable::Syscalls {
 public:
  // Empty by default, which equals none of the call names, so nothing fails until a test sets it.
  std::string fail;
  int error = EIO;
  std::size_t write_limit = 0;  // > 0: every write takes at most this many bytes
  std::vector<std::string> log;

  // A refused open leaves no log entry. A successful one notes the path under its descriptor, so
  // that fsync, which gets only the number, can be logged by path.
  int open(const char* path, int flags, mode_t mode) override {
    if (broken("open")) return -1;
    int fd = Syscalls::open(path, flags, mode);
    if (fd >= 0) m_paths[fd] = path;
    log.push_back("open " + std::string(path));
    return fd;
  }
  // Writes are not logged, so the log has the same length however many pieces the data goes out
  // in.
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (broken("write")) return -1;
    if (write_limit && size > write_limit) size = write_limit;
    return Syscalls::write(fd, data, size);
  }
  // The entry comes before the failure check, so a flush that is made to fail still shows in the
  // log. rename, mkdir and sync_folder do the same.
  int fsync(int fd) override {
    log.push_back("fsync " + m_paths[fd]);
    if (broken("fsync")) return -1;
    return Syscalls::fsync(fd);
  }
  // The descriptor is really closed before the failure is reported, so a forced error does not
  // leak it.
  int close(int fd) override {
    int rc = Syscalls::close(fd);
    if (broken("close")) return -1;
    return rc;
  }
  int fchmod(int fd, mode_t mode) override {
    if (broken("fchmod")) return -1;
    return Syscalls::fchmod(fd, mode);
  }
  int rename(const char* from, const char* to) override {
    log.push_back("rename " + std::string(from) + " " + to);
    if (broken("rename")) return -1;
    return Syscalls::rename(from, to);
  }
  int mkdir(const char* path, mode_t mode) override {
    log.push_back("mkdir " + std::string(path));
    if (broken("mkdir")) return -1;
    return Syscalls::mkdir(path, mode);
  }
  int sync_folder(const char* path) override {
    log.push_back("sync_folder " + std::string(path));
    if (broken("sync_folder")) return -1;
    return Syscalls::sync_folder(path);
  }

 private:
  // Compares with the one chosen name and sets errno just before the override returns -1, as a
  // failing system call would.
  bool broken(const std::string& call) {
    if (call != fail) return false;
    errno = error;
    return true;
  }
  // Descriptor to path. The system reuses numbers, so a later open overwrites the older entry.
  std::map<int, std::string> m_paths;
};

// Each test gets its own randomly named folder with a single file in it, so a temporary file left
// behind shows up in names().
class Durable : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("sorvi-durable-" + util::hex(util::random_bytes(8)));
    fs::create_directories(dir);
    file = dir / "preferences.json";
    std::ofstream(file, std::ios::binary) << old_text;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string contents() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The iterator gives no fixed order, so this list suits comparisons with one expected name; sort
  // it before expecting more.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir, file;
  // The old text is 5012 bytes and the new one 7012, with different letters and endings, so a
  // partial or mixed file equals neither.
  const std::string old_text = std::string(5000, 'o') + "the old file";
  const std::string new_text = std::string(7000, 'n') + "the new file";
};

TEST_F(Durable, AFailedStepLeavesTheOldFileWholeAndNoTemporaryFile) {
  struct Case {
    const char* fail;
    int error;
  };
  // One row for each step up to and including the rename. The paired errno must reach the caller
  // unchanged.
  const Case cases[] = {
      {"open", EACCES}, {"write", ENOSPC}, {"fsync", EIO}, {"close", EIO}, {"rename", EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // Declared before use, which is given a reference to it, so it is destroyed after it.
    Watched os;
    os.fail = c.fail;
    os.error = c.error;
    util::durable::UseSyscalls use(os);
    auto r = util::durable::replace(file, new_text, 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), c.error);
    // replaced tells the caller which file is in place after an error: false means still the old
    // one.
    EXPECT_FALSE(r.error().replaced);
    EXPECT_EQ(contents(), old_text);
    EXPECT_EQ(names(), std::vector<std::string>{"preferences.json"});
  }
}

TEST_F(Durable, AnExactModeKeepsSetIdBitsWhateverTheUmask) {
  // A mask of 077 would cut 04751 down to 04700, so the check below notices if the mask had a say.
  // The mask belongs to the whole process and is put back before the first assertion, which could
  // leave the test early.
  const mode_t saved = ::umask(077);
  auto r = util::durable::replace(file, std::span(reinterpret_cast<const std::uint8_t*>(new_text.data()), new_text.size()),
                                  util::durable::ExactMode{04751});
  ::umask(saved);
  ASSERT_TRUE(r) << r.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 07777 keeps the set-id and sticky bits with the permissions and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  EXPECT_EQ(contents(), new_text);

  // When the mode cannot be set, the replacement must stop before the rename. The file therefore
  // still holds new_text from the first half, and the refused attempt is the one with old_text.
  Watched os;
  os.fail = "fchmod";
  os.error = EPERM;
  util::durable::UseSyscalls use(os);
  auto refused = util::durable::replace(file, std::span(reinterpret_cast<const std::uint8_t*>(old_text.data()), old_text.size()),
                                        util::durable::ExactMode{0755});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), EPERM);
  EXPECT_FALSE(refused.error().replaced);
  EXPECT_EQ(contents(), new_text);
  EXPECT_EQ(names(), std::vector<std::string>{"preferences.json"});
}

TEST_F(Durable, TheFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  Watched os;
  // 7012 bytes at no more than 1000 a call need at least eight writes.
  os.write_limit = 1000;  // short writes are carried on, not taken for the whole
  {
    util::durable::UseSyscalls use(os);
    ASSERT_TRUE(util::durable::replace(file, new_text, 0600));
  }
  EXPECT_EQ(contents(), new_text);
  EXPECT_EQ(names(), std::vector<std::string>{"preferences.json"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // No permission for the group or others, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // Only open, fsync, rename and sync_folder are logged here; writes, closes and mode changes
  // leave no entry.
  ASSERT_EQ(os.log.size(), 4u);
  // Skips the five characters of "open " to get the temporary file's path.
  const std::string temp = os.log[0].substr(5);
  EXPECT_EQ(fs::path(temp).parent_path(), dir);  // beside the file: the rename stays in one folder
  // The data must be on disk before the name points at it, or a crash could leave the name on an
  // incomplete file.
  EXPECT_EQ(os.log[1], "fsync " + temp);
  EXPECT_EQ(os.log[2], "rename " + temp + " " + file.string());
  // The rename is itself a change to the folder, and flushing the folder makes it last.
  EXPECT_EQ(os.log[3], "sync_folder " + dir.string());
}

TEST_F(Durable, AFolderThatCannotBeFlushedIsReportedWithTheNewFileInPlace) {
  Watched os;
  os.fail = "sync_folder";
  util::durable::UseSyscalls use(os);
  auto r = util::durable::replace(file, new_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), EIO);
  // The rename is already done when this flush fails, so the error comes with the new file in
  // place. A caller must not take this error to mean that the old file is still there.
  EXPECT_TRUE(r.error().replaced);
  EXPECT_EQ(contents(), new_text);
}

TEST_F(Durable, NewFoldersAreEachFlushedIntoTheirParent) {
  Watched os;
  const fs::path deep = dir / "a" / "b" / "c";
  {
    util::durable::UseSyscalls use(os);
    // Joining an empty path adds a trailing slash, which must not lead to an extra mkdir.
    ASSERT_TRUE(util::durable::make_folders(deep / ""));
  }
  EXPECT_TRUE(fs::is_directory(deep));
  // From the top down, each parent is flushed before the next folder is made. dir exists already,
  // so there is no mkdir for it.
  const std::vector<std::string> expected{
      "mkdir " + (dir / "a").string(),       "sync_folder " + dir.string(),
      "mkdir " + (dir / "a" / "b").string(), "sync_folder " + (dir / "a").string(),
      "mkdir " + deep.string(),              "sync_folder " + (dir / "a" / "b").string(),
  };
  EXPECT_EQ(os.log, expected);

  // Folders that exist already: nothing to make, nothing to flush.
  os.log.clear();
  {
    util::durable::UseSyscalls use(os);
    ASSERT_TRUE(util::durable::make_folders(deep));
  }
  EXPECT_TRUE(os.log.empty());

  // A file in the way, and a folder that cannot be flushed, are errors.
  auto blocked = util::durable::make_folders(file / "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().value(), ENOTDIR);
  os.fail = "sync_folder";
  util::durable::UseSyscalls use(os);
  auto unflushed = util::durable::make_folders(dir / "d");
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().value(), EIO);
}

// lstat describes a link itself, not its target. If it fails, the test is marked failed and the
// zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A private folder: made 0700 whatever the umask; an open one of the user's is closed to others
// with the named entries in it, and a link is never followed to change what it points at.
TEST_F(Durable, PrivateFoldersAreTheOwnersOnly) {
  // A mask of 0 removes no bits, so the 0700 below has to come from the call itself.
  const mode_t old_mask = ::umask(0);
  const fs::path fresh = dir / "fresh" / "inner";
  ASSERT_TRUE(util::durable::make_private(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  const fs::path open = dir / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0775);
  std::ofstream(open / "data") << "x";
  ::chmod((open / "data").c_str(), 0664);
  std::ofstream(dir / "elsewhere") << "y";
  ::chmod((dir / "elsewhere").c_str(), 0644);
  fs::create_symlink(dir / "elsewhere", open / "link");
  // The call should take data from 0664 to 0600, leave the link's target at 0644 and accept the
  // name that does not exist.
  const fs::path entries[] = {"data", "link", "missing"};
  ASSERT_TRUE(util::durable::make_private(open, entries));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(open), 0700u);
  EXPECT_EQ(mode_of(open / "data"), 0600u);
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);

  // Something in the way is an error, as for any folder.
  ASSERT_FALSE(util::durable::make_private(file));
}

}  // namespace

namespace {

// What stands in a start file's place is read, refused at once, or missing; it never waits.
TEST_F(Durable, SmallFilesAreReadAndAnythingElseRefusedAtOnce) {
  // Hides the fixture's member of the same name. This file does not exist yet, which the first
  // check needs.
  const fs::path file = dir / "state.json";
  // The result has three forms: an error text, an empty optional for a missing file, or the
  // contents.
  auto read = [&] { return util::durable::read_small(file, 16); };

  EXPECT_EQ(read().value(), std::nullopt) << "missing: nothing";
  std::ofstream(file) << "{\"a\":1}";
  EXPECT_EQ(read().value(), std::optional<std::string>("{\"a\":1}"));
  std::ofstream(file) << std::string(16, 'x');
  EXPECT_EQ(read().value(), std::optional<std::string>(std::string(16, 'x'))) << "at the bound";
  // One byte over: 16 bytes are accepted and 17 refused, so the bound is inclusive.
  std::ofstream(file) << std::string(17, 'x');
  EXPECT_EQ(read().error(), "it is larger than 16 bytes");

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read().error(), "it is a folder");
  fs::remove(file);
  // A plain open of a pipe for reading blocks until a writer comes, so a reader that did not guard
  // against this would hang the test here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read().error(), "it is not a regular file") << "a pipe without a writer is not waited for";
  fs::remove(file);
  // The link names itself, so resolving it never ends at a file. Only the failure is checked, not
  // its text.
  fs::create_symlink(file.filename(), file);
  EXPECT_FALSE(read()) << "a loop of links";
  fs::remove(file);
  // This device gives bytes without end. The expected text shows that it is refused for its kind,
  // not for its size.
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(read().error(), "it is not a regular file");
}

}  // namespace

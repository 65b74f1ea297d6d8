/*
 * Tests the file helpers against a scratch directory: whole-file reads and the error text they
 * give, replacing a file through a temporary name, creating a file that must not already exist
 * with a fixed mode, and moving a file aside under a name no earlier file holds. Every helper
 * returns its failure as a value; for writes that value also names the step that failed (write,
 * rename or directory sync), and the directory-sync failure is forced with FailingDirectorySync.
 */
#include "core/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/chain_testing.h"
#include "core/failing_fsync.h"

namespace olvek::core {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::ScratchDir;
using testing::write_file;

// Gives the file's contents, or its error text in angle brackets, so a failed read shows up as a
// readable mismatch in an EXPECT_EQ.
std::string text_of(const fs::path& path) {
  IoResult<std::string> text = read_file(path);
  return text ? *text : "<" + text.error().text + ">";
}

TEST(FileTest, ReadsWholeFilesAndReportsWhyNot) {
  ScratchDir dir;
  // The explicit length keeps the NUL byte, so these five bytes, with a NUL and 0xff among them,
  // must all come back.
  const std::string binary("a\0b\xff\n", 5);
  write_file(dir / "binary", binary);
  EXPECT_EQ(read_file(dir / "binary").value(), binary);
  write_file(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty").value(), "");
  const std::string large(300'000, 'x');  // several reads
  write_file(dir / "large", large);
  EXPECT_EQ(read_file(dir / "large").value(), large);
  // A file whose size the system reports as 0 is still read to its end.
  EXPECT_FALSE(read_file("/proc/self/status").value().empty());

  IoResult<std::string> missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IoError::from_os(ENOENT));
  // The text is the system's message followed by the error number, here ENOENT, which is 2.
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  IoResult<std::string> directory = read_file(dir.path);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "Is a directory (os error 21)");
}

TEST(FileTest, ReplaceSwapsTheWholeFileAndNamesTheStepThatFailed) {
  ScratchDir dir;
  const fs::path path = dir / "state", temporary = dir / "state.tmp";
  ASSERT_TRUE(replace_file(path, temporary, as_bytes("first")));
  ASSERT_TRUE(replace_file(path, temporary, as_bytes("second")));
  EXPECT_EQ(text_of(path), "second");
  EXPECT_FALSE(fs::exists(temporary));

  // The temporary file cannot be made: the old file stays as it was.
  fs::create_directory(temporary);
  FileWriteResult blocked = replace_file(path, temporary, as_bytes("third"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, FileStep::Write);
  EXPECT_EQ(blocked.error().error.text, "Is a directory (os error 21)");
  EXPECT_EQ(text_of(path), "second");
  // Removing the directory lets the next cases make the temporary file again.
  fs::remove(temporary);

  // Nothing can be renamed over a directory that holds files; the temporary
  // file goes again.
  const fs::path occupied = dir / "occupied";
  fs::create_directories(occupied / "inside");
  FileWriteResult refused = replace_file(occupied, temporary, as_bytes("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, FileStep::Rename);
  EXPECT_FALSE(fs::exists(temporary));

  // Only the directory sync fails: the new file is in place all the same.
  {
    // The guard lives only in this block, so no later call in the test meets the injected EIO.
    testing::FailingDirectorySync failing;
    FileWriteResult unsynced = replace_file(path, temporary, as_bytes("fourth"));
    ASSERT_FALSE(unsynced);
    EXPECT_EQ(unsynced.error().step, FileStep::SyncDirectory);
    EXPECT_EQ(unsynced.error().error.text, "Input/output error (os error 5)");
  }
  EXPECT_EQ(text_of(path), "fourth");
}

TEST(FileTest, ExclusiveCreateHasItsModeAndNeverFollowsOrReplaces) {
  ScratchDir dir;
  // Under a mask of 0777 the requested bits would all be cleared, so reading back 0600 under 0,
  // 022 and 0777 shows the mode is set whatever the process umask is.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const fs::path path = dir.path / ("key-" + std::to_string(mask));
    mode_t saved = ::umask(mask);
    FileWriteResult created = create_file_exclusive(path, as_bytes("secret"), 0600);
    ::umask(saved);
    ASSERT_TRUE(created);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(text_of(path), "secret");
  }

  write_file(dir / "taken", "the only copy");
  // The link points to a file that does not exist; a create that followed it would make "target",
  // which the last check rules out.
  fs::create_symlink(dir / "target", dir / "link");
  for (const char* name : {"taken", "link"}) {
    SCOPED_TRACE(name);
    FileWriteResult refused = create_file_exclusive(dir / name, as_bytes("new"), 0600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, FileStep::Write);
    EXPECT_EQ(refused.error().error.text, "File exists (os error 17)");
  }
  EXPECT_EQ(text_of(dir / "taken"), "the only copy");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(FileTest, KeepAsideNeverReplacesAnEarlierFile) {
  ScratchDir dir;
  const fs::path path = dir / "ledger.bin", aside = dir / "ledger.bin.corrupt";
  // Each round takes the next free name: the bare .corrupt first, then .corrupt.1, then
  // .corrupt.2.
  const char* expected[] = {"ledger.bin.corrupt", "ledger.bin.corrupt.1", "ledger.bin.corrupt.2"};
  for (int round = 0; round < 3; ++round) {
    write_file(path, "round " + std::to_string(round));
    IoResult<fs::path> kept = keep_aside(path, aside);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->filename(), expected[round]);
    EXPECT_FALSE(fs::exists(path));
  }
  for (int round = 0; round < 3; ++round) EXPECT_EQ(text_of(dir / expected[round]), "round " + std::to_string(round));

  // The last round moved path away, so there is nothing left to keep aside and the error is
  // ENOENT.
  IoResult<fs::path> nothing = keep_aside(path, aside);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().os_code, ENOENT);
}

}  // namespace
}  // namespace olvek::core

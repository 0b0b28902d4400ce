// A file's whole contents replaced at once, as an export writes them, and read at once, as an
// import reads them.
#include "win32/file_contents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "support/machine_folder.h"

namespace orva::win32 {
namespace {

using FileContentsTest = orva::testing::MachineTest;

TEST_F(FileContentsTest, AReplacedFileHasTheNewContentsAndKeepsItsPermissions) {
  const std::string path = machine_.File("export.reg");
  std::ofstream(path) << "an older and longer export";
  // chmod is not cut by the umask, so the later check can compare with exactly 0640.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ReplaceFileContents(path, "new");
  EXPECT_EQ(ReadFileContents(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The new text goes through a file beside the target, named with .tmp, as the last row of the
  // next test shows; after a success it must be gone.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(FileContentsTest, AFailureNamesTheFileAndLeavesWhatWasThere) {
  const std::string folder = machine_.File("a-folder");
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/kept") << "kept";
  // what labels the row in the trace, named is the path that the message must contain, and error
  // is the errno value expected in the exception's code.
  struct Row {
    const char* what;
    std::function<void()> call;
    std::string named;
    int error;
  } rows[] = {
      {"a file that is not there", [&] { ReadFileContents(machine_.File("missing")); },
       machine_.File("missing"), ENOENT},
      {"a folder in the file's place", [&] { ReplaceFileContents(folder, "text"); }, folder,
       EISDIR},
      {"a folder that is not there", [&] { ReplaceFileContents(machine_.File("no/file"), "x"); },
       machine_.File("no/file.tmp"), ENOENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.call();
      // Reached when the call returns without throwing; the failure is recorded and the loop goes
      // on to the next row.
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), row.error) << e.what();
      EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos) << e.what();
    }
  }
  // The second row aimed a replacement at this folder, so the file inside must have survived it.
  EXPECT_EQ(ReadFileContents(folder + "/kept"), "kept");
  EXPECT_FALSE(std::filesystem::exists(folder + ".tmp")) << "half a file was left";
}

}  // namespace
}  // namespace orva::win32

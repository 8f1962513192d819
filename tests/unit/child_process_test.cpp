#include "desktop/child_process.hpp"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace bw::desktop {
namespace {

// Everything the child writes to standard output until it ends it.
std::string readAll(ChildProcess& child, bool err = false) {
  std::string all;
  // An empty part marks the end of the stream, so this blocks until the child closes it.
  for (std::string part; !(part = err ? child.readErr() : child.read()).empty();) all += part;
  return all;
}

std::unique_ptr<ChildProcess> shell(const std::string& script,
                                    const std::filesystem::path& dir = {}) {
  auto child = startChild("sh", {"-c", script}, dir);
  EXPECT_TRUE(child.has_value()) << child.error().text;
  return child ? std::move(*child) : nullptr;
}

TEST(ChildProcessTest, TalksOverItsInputAndOutputsAndReportsItsExitCode) {
  test::TempDir dir;
  auto child = shell("pwd; echo oops >&2; while read -r line; do echo \"got $line\"; done; exit 3",
                     dir.path());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write("one\ntwo\n"));
  // End of input is what ends the script's read loop. Without it the child would wait for more
  // lines and readAll would never return.
  child->closeInput();
  // The temporary path may contain symbolic links, which pwd can print resolved.
  EXPECT_EQ(readAll(*child),
            std::filesystem::canonical(dir.path()).string() + "\ngot one\ngot two\n");
  EXPECT_EQ(readAll(*child, true), "oops\n");
  ASSERT_TRUE(test::waitFor([&] { return child->exited().has_value(); }));
  EXPECT_EQ(child->exited(), 3);
}

TEST(ChildProcessTest, AKilledChildEndsItsOutputAndWritingToItFailsWithoutEndingThisProgram) {
  // exec turns the shell into sleep itself, so the kill hits the process that holds the output
  // open, and read() ends at once instead of after 30 seconds.
  auto child = shell("exec sleep 30");
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->exited().has_value());
  child->kill();
  EXPECT_EQ(child->read(), "");
  ASSERT_TRUE(test::waitFor([&] { return child->exited().has_value(); }));
  // A child ended by a signal reports 128 plus its number, here 137 for SIGKILL.
  EXPECT_EQ(child->exited(), 128 + 9);
  // Big enough to pass any pipe buffer: the broken pipe must show as an error.
  auto written = child->write(std::string(1 << 20, 'x'));
  EXPECT_FALSE(written.has_value());
}

TEST(ChildProcessTest, AChildThatReadsNothingTakesAMebibyteAndKillingItEndsAWriteThatWaits) {
  int pipeMax = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> pipeMax;
  if (pipeMax < (1 << 20)) GTEST_SKIP() << "pipes may not grow to a mebibyte here";
  auto child = shell("exec sleep 30");
  ASSERT_TRUE(child);
  std::atomic<bool> batchWritten = false;
  Result<void> next;
  std::thread writer([&] {
    batchWritten = child->write(std::string(1 << 20, 'x')).has_value();
    next = child->write(std::string(1 << 20, 'y'));
  });
  EXPECT_TRUE(test::waitFor([&] { return batchWritten.load(); }));
  // The next mebibyte waits for the child to read; kill takes nothing it holds.
  child->kill();
  writer.join();
  EXPECT_FALSE(next.has_value());
}

TEST(ChildProcessTest, AProgramThatIsNotThereIsAnErrorAndPathLookupsFindOnlyPrograms) {
  auto missing = startChild("brasswick-no-such-program", {}, {});
  EXPECT_FALSE(missing.has_value());
  auto sh = findOnPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute() || sh->string().starts_with("."));
  EXPECT_FALSE(findOnPath("brasswick-no-such-program").has_value());
  // A name that is already a path comes back unchanged.
  EXPECT_EQ(findOnPath(sh->string()), sh);
}

}  // namespace
}  // namespace bw::desktop

#include "transport/close_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <vector>

#include "transport/descriptor_share.h"

namespace lantrel {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// opened: n descriptors of /dev/null, counted as files the way the
// publisher's FileHandle counts them.
std::vector<int> opened(size_t n) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    descriptors::fileOpened(nullptr);
  }
  return fds;
}

struct CloseBatch : ::testing::Test {
  asio::io_context ctx{1};
  size_t before = descriptors::openFiles.load();
  void TearDown() override { closes::disable(); }
};

TEST_F(CloseBatch, ClosesWaitForTheEndOfThePassAndNeverTouchOtherDescriptors) {
  closes::enable(ctx);
  // Ours and others' interleaved, so the batch has runs of one and of two
  // with a foreign descriptor between them.
  std::vector<int> fds = opened(5);
  const int foreign = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> more = opened(2);
  for (int fd : {fds[4], fds[0], more[1], fds[1], fds[3], more[0]}) closes::closeFile(fd);
  EXPECT_EQ(closes::waiting(), 6u);
  for (int fd : {fds[0], fds[1], fds[3], fds[4], more[0], more[1]}) EXPECT_TRUE(isOpen(fd));
  EXPECT_EQ(descriptors::openFiles.load(), before + 7);

  ctx.run();
  EXPECT_EQ(closes::waiting(), 0u);
  for (int fd : {fds[0], fds[1], fds[3], fds[4], more[0], more[1]}) EXPECT_FALSE(isOpen(fd)) << fd;
  EXPECT_TRUE(isOpen(fds[2]));
  EXPECT_TRUE(isOpen(foreign));
  EXPECT_EQ(descriptors::openFiles.load(), before + 1);
  closes::closeFile(fds[2]);
  closes::disable();  // closes what still waits
  EXPECT_FALSE(isOpen(fds[2]));
  EXPECT_EQ(descriptors::openFiles.load(), before);
  ::close(foreign);
}

TEST_F(CloseBatch, ClosesAtOnceWithoutAWorkerUnderPressureOrWhenTheBatchIsFull) {
  // No worker on this thread.
  std::vector<int> fds = opened(1);
  closes::closeFile(fds[0]);
  EXPECT_FALSE(isOpen(fds[0]));

  // Past the high-water mark every descriptor given back counts.
  closes::enable(ctx);
  const size_t savedLimit = descriptors::limit;
  descriptors::limit = 4;
  fds = opened(4);
  closes::closeFile(fds[0]);
  EXPECT_FALSE(isOpen(fds[0]));
  descriptors::limit = savedLimit;
  for (size_t i = 1; i < fds.size(); ++i) closes::closeFile(fds[i]);
  ctx.run();
  ctx.restart();

  // A full batch is closed by the next close, which then waits itself.
  fds = opened(closes::maxWaiting + 1);
  for (int fd : fds) closes::closeFile(fd);
  EXPECT_EQ(closes::waiting(), 1u);
  EXPECT_FALSE(isOpen(fds.front()));
  EXPECT_TRUE(isOpen(fds.back()));
  ctx.run();
  EXPECT_FALSE(isOpen(fds.back()));
  EXPECT_EQ(descriptors::openFiles.load(), before);
}

}  // namespace
}  // namespace lantrel

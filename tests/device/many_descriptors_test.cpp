// A host that holds more descriptors than select() can watch (FD_SETSIZE,
// 1024) before it opens its links: every link's descriptor lands above that.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

constexpr int kHeld = 1100;

class ManyDescriptors : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    saved_ = limit;
    const rlim_t wanted = kHeld + 256;
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // root may raise it
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
    }
    for (int i = 0; i < kHeld; ++i) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      held_.push_back(fd);
    }
    ASSERT_GE(held_.back(), FD_SETSIZE);
  }

  void TearDown() override {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  rlimit saved_{};
  std::vector<int> held_;
};

TEST_P(ManyDescriptors, ReadsAndWritesWork) {
  std::unique_ptr<testdevice::Device> device;
  OwnedHandle h(create_handle(GetParam(), device));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ConnectDevice(h), 0);
  device->set_register(0, 321);
  unsigned short w = 0;
  EXPECT_EQ(ReadVcc(h, &w), 1);
  EXPECT_EQ(w, 321);
  EXPECT_EQ(WriteParams(h, 1, 2, 3, 4, 5), 5);
  EXPECT_EQ(device->get_register(9), 5);
  EXPECT_EQ(SendCommands(h, 4, 9, 0, 500000), 1);
  // A reply that does not come is waited for, not crashed on.
  device->set_policy(testdevice::always({.fault = testdevice::Fault::silence}));
  EXPECT_EQ(ReadVcc(h, &w), -1);
}

INSTANTIATE_TEST_SUITE_P(Links, ManyDescriptors, testing::ValuesIn(available_links()), link_name);

}  // namespace
}  // namespace fieldlink::test

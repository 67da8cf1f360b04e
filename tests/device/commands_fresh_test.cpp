// Right after the library is loaded, the remembered command parameter is 1.
// This program holds one test only, so that nothing has sent a parameter
// before it.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

TEST(FreshLoad, CommandThreeIssuesGrainTypeOne) {
  auto device = testdevice::Device::tcp();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", device->port()));
  ASSERT_EQ(ConnectDevice(h), 0);
  EXPECT_EQ(SendCommands(h, 3, 0, 2, 0), 1);
  const auto sent = device->requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<uint8_t> first(sent[0].adu.begin() + 7, sent[0].adu.end());
  const std::vector<uint8_t> second(sent[1].adu.begin() + 7, sent[1].adu.end());
  EXPECT_EQ(first, (std::vector<uint8_t>{6, 0, 0, 5, 1}));
  EXPECT_EQ(second, (std::vector<uint8_t>{6, 0, 0, 2, 0}));
}

}  // namespace
}  // namespace fieldlink::test

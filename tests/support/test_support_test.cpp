// The harness itself: namespaced re-runs and children.
#include "tests/support/test_support.h"

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(HarnessTest, PrivateNamespacesHaveOnlyLoopbackAndOwnPids) {
  QRVN_IN_PRIVATE_NAMESPACES();
  struct if_nameindex* names = if_nameindex();
  ASSERT_NE(nullptr, names);
  std::vector<std::string> list;
  for (struct if_nameindex* p = names; p->if_index != 0; ++p) list.push_back(p->if_name);
  if_freenameindex(names);
  EXPECT_EQ(std::vector<std::string>{"lo"}, list);
  // unshare -f makes our shell pid 1; the test binary is its exec'd image.
  EXPECT_EQ(1, getpid());
}

TEST(HarnessTest, ChildIsKilledAtItsBudget) {
  int status = qrvntest::runInChild([] {
    for (;;) pause();
    return 0;
  }, "", 100);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace

// The Linux domain registry: a registry file and a root folder per domain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "KestrovaFileProviderHost/linux/domain_registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::host::linux_layer {
namespace {

// Each test works on paths inside its own temporary folder. SetUp creates neither "state" nor
// "home", so a test that needs a file there before the registry has written one must create the
// folder itself.
class DomainRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_.path();
    registry = std::make_shared<DomainRegistry>(dir / "state" / "domains.json", dir / "home");
  }
  kestrova::testing::TempDir temp_;
  std::filesystem::path dir;
  std::shared_ptr<DomainRegistry> registry;
  const Domain domain{"kestrova", "Kestrova"};
};

TEST_F(DomainRegistryTest, SignalsAndShowsTheRootOnlyWhileRegistered) {
  // The handle is taken before the domain is added, and the same handle works after the add. It
  // therefore has to look up the registration at each call, not when it is created.
  auto handle = registry->manager(domain);
  EXPECT_EQ(handle->signal(kWorkingSet).error(), (HostError{kFileProviderDomain, kProviderNotFound, 0}));
  ASSERT_TRUE(registry->add(domain));
  ASSERT_TRUE(registry->add(domain));  // adding twice keeps one record
  EXPECT_EQ(registry->domains()->size(), 1u);
  EXPECT_TRUE(handle->signal(kWorkingSet));
  EXPECT_EQ(*handle->userVisiblePath(kRootContainer), dir / "home" / "Kestrova");
  EXPECT_EQ(handle->userVisiblePath("document:x").error().code, kNoSuchItem);

  // A second registry over the same file sees the same domains.
  DomainRegistry again(dir / "state" / "domains.json", dir / "home");
  EXPECT_EQ(*again.domains(), std::vector<Domain>{domain});
}

TEST_F(DomainRegistryTest, RemovingKeepsARootThatHoldsSomething) {
  ASSERT_TRUE(registry->add(domain));
  { std::ofstream(dir / "home" / "Kestrova" / "mine.txt") << "x"; }
  ASSERT_TRUE(registry->remove(domain));
  EXPECT_TRUE(registry->domains()->empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / "Kestrova" / "mine.txt"));
  EXPECT_EQ(registry->remove(domain).error().code, kProviderNotFound);
}

TEST_F(DomainRegistryTest, ACorruptRegistryFileIsAnErrorNotAnEmptyList) {
  // Without this folder the stream below would fail to open without a word, and the test would
  // meet a missing registry file, not a corrupt one.
  std::filesystem::create_directories(dir / "state");
  { std::ofstream(dir / "state" / "domains.json") << "[1"; }
  EXPECT_FALSE(registry->domains());
  // Adding must fail too, or a list that cannot be read would be replaced by one holding just the
  // new domain.
  EXPECT_FALSE(registry->add(domain));
}

}  // namespace
}  // namespace kestrova::host::linux_layer

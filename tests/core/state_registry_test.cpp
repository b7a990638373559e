/*
 * Tests StateRegistry, which holds at most one shared object per type. A second manage() of the
 * same type is refused, and its error names the type in full. Types differing only in a template
 * argument are kept apart, and a type never registered is absent.
 */
#include "core/state_registry.h"

#include <gtest/gtest.h>

namespace kestrovia_test_states {
struct Recorder {};
// A template type, so the error text must show the full name, including the template argument.
template <class T>
struct Takes {
  int marker = 0;
};
}  // namespace kestrovia_test_states

namespace kestrovia::core {
namespace {

using kestrovia_test_states::Recorder;
using kestrovia_test_states::Takes;

TEST(StateRegistry, SecondRegistrationOfATypeIsRefusedWithItsFullName) {
  StateRegistry states;
  auto first = std::make_shared<Takes<Recorder>>();
  first->marker = 1;
  ASSERT_TRUE(states.manage(first));

  // This is a new object of the same type, so it is refused even though it is not `first`.
  auto again = states.manage(std::make_shared<Takes<Recorder>>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "state for type 'kestrovia_test_states::Takes<kestrovia_test_states::Recorder>' is already being managed");
  // The refused object replaced nothing.
  EXPECT_EQ(states.try_get<Takes<Recorder>>(), first);
}

TEST(StateRegistry, TypesAreKeptApartAndUnregisteredOnesAreAbsent) {
  StateRegistry states;
  ASSERT_TRUE(states.manage(std::make_shared<Takes<Recorder>>()));
  // Takes<int> is a different type from Takes<Recorder>, so registering one does not make the
  // other present.
  EXPECT_FALSE(states.has<Takes<int>>());
  EXPECT_EQ(states.try_get<Recorder>(), nullptr);
  ASSERT_TRUE(states.manage(std::make_shared<Takes<int>>()));
  EXPECT_TRUE(states.has<Takes<int>>());
}

}  // namespace
}  // namespace kestrovia::core

// Tasks of this binary bind the script classes as the program's do.
#include <gtest/gtest.h>

#include "objects/object_bindings.h"

namespace {

class ObjectBindings : public ::testing::Environment {
public:
    void SetUp() override { installObjectBindings(); }
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ObjectBindings);

} // namespace

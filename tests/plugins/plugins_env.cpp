// Tasks of this binary have the plug-in side, as the program's do.
#include <gtest/gtest.h>

#include "plugins/plugin_check.h"
#include "plugins/plugin_loader.h"

namespace {

class Plugins : public ::testing::Environment {
public:
    void SetUp() override {
        installPlugins();
        // The check program lies beside tavex, not beside the test programs.
        plugincheck::setProgram(std::string(TAVEX_BINARY_DIR) + "/app/" + plugincheck::kProgram);
    }
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Plugins);

} // namespace

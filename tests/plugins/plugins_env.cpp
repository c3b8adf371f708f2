// Tasks of this binary have the plug-in side, as the program's do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "plugins/plugin_check.h"
#include "plugins/plugin_loader.h"
#include "tests/testutil.h"

namespace {

class Plugins : public ::testing::Environment {
public:
    void SetUp() override {
        installPlugins();
        // The check program lies beside tavex, not beside the test programs.
        std::string program = std::string(TAVEX_BINARY_DIR) + "/app/" + plugincheck::kProgram;
        // Under qemu-user the kernel cannot start a program of another
        // processor: a script of this machine's starts it through the
        // emulator (the answer descriptor passes through exec).
        if (const char* emulator = getenv("TAVEX_EMULATOR")) {
            dir_ = std::make_unique<testutil::TempDir>();
            const std::string stand_in = dir_->write(plugincheck::kProgram, "#!/bin/sh\nexec " +
                                                     std::string(emulator) + " '" + program + "' \"$@\"\n");
            chmod(stand_in.c_str(), 0755);
            program = stand_in;
        }
        plugincheck::setProgram(program);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<testutil::TempDir> dir_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Plugins);

} // namespace

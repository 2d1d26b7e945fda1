// The ways out of the plain flows before they reach the network. The rest
// of them runs end to end in tests/flows, inside the network lab.
#include "app/flows.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace quorvale::app {
namespace {

struct Recorded {
  std::string text;
  FlowEnv Env(std::function<base::Result<crypto::Certificate>()> load) {
    FlowEnv env;
    env.out = [this](std::string_view t) { text += t; };
    env.loadCertificate = std::move(load);
    return env;
  }
};

const std::string kHeading =
    "Quorvale - File Transfer\n========================================\n\n"
    "[1/3] Loading certificate...\n";

TEST(FlowsTest, EndBeforeTheNetwork) {
  auto failing = []() -> base::Result<crypto::Certificate> {
    return base::Fail("failed to create config dir: permission denied");
  };
  // Loads, but names no device: neither side can be built on it.
  auto empty = []() -> base::Result<crypto::Certificate> { return crypto::Certificate{}; };
  config::AppSettings settings;
  settings.relayServer = "none";
  struct Case {
    const char* name;
    bool send;
    std::function<base::Result<crypto::Certificate>()> load;
    std::string want;
  } cases[] = {
      {"send, no certificate", true, failing,
       kHeading + "Error loading certificate: failed to create config dir: permission denied\n"},
      {"receive, no certificate", false, failing,
       kHeading + "Error loading certificate: failed to create config dir: permission denied\n"},
      {"send, no sender", true, empty,
       kHeading + "[2/3] Scanning files...\n\nError creating sender: get device ID: no "
                  "certificate\n"},
      {"receive, no receiver", false, empty,
       kHeading + "Error creating receiver: get device ID: no certificate\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded out;
    const bool ok = c.send ? RunSendFlow(settings, ".", out.Env(c.load))
                           : RunReceiveFlow(settings, "123456", out.Env(c.load));
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.text, c.want);
  }
}

}  // namespace
}  // namespace quorvale::app

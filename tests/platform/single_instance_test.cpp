// A second launch hands its arguments and working folder to the first.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace {

platform::PackagedContext context_named(std::string identifier) {
  platform::PackagedContext context;
  context.config.identifier = std::move(identifier);
  context.config.product_name = "test";
  return context;
}

struct Received {
  std::vector<std::string> args;
  std::string cwd;
  int calls = 0;
};

// Runs this test binary again as the second launch, from folder.
pid_t launch_second(const std::string& self, const std::string& identifier, const std::string& folder) {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(90);
    execl(self.c_str(), self.c_str(), "--second", identifier.c_str(), "drav://invite/abc", "two words",
          static_cast<char*>(nullptr));
    _exit(91);
  }
  return child;
}

int wait_exit_code(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string self_path;

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndFolderAndEndsWithZero) {
  const std::string identifier = "test.drav.single." + std::to_string(getpid());
  Received received;
  platform::AppBuilder builder;
  builder.plugin(platform::single_instance_plugin(
      [&received](platform::AppHandle, std::vector<std::string> args, std::string cwd) {
        received.args = std::move(args);
        received.cwd = std::move(cwd);
        ++received.calls;
      }));
  auto app = builder.build(context_named(identifier));
  ASSERT_TRUE(app) << app.error();

  const std::string folder = std::filesystem::temp_directory_path().string();
  const pid_t second = launch_second(self_path, identifier, folder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.calls == 0 && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(wait_exit_code(second), 0);
  ASSERT_EQ(received.calls, 1);
  EXPECT_EQ(received.args,
            (std::vector<std::string>{self_path, "--second", identifier, "drav://invite/abc", "two words"}));
  EXPECT_EQ(received.cwd, folder);
}

}  // namespace

int main(int argc, char** argv) {
  self_path = std::filesystem::canonical("/proc/self/exe").string();
  if (argc >= 3 && std::string(argv[1]) == "--second") {
    // The second launch: building the application hands over and exits.
    platform::AppBuilder builder;
    builder.plugin(platform::single_instance_plugin([](auto, auto, auto) {}));
    auto app = builder.build(context_named(argv[2]));
    return 3;  // reached only when no first instance was found
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// One instance per user: a second launch hands its arguments and working
// folder to the first, and to nobody else; nothing another user or a stuck
// peer does keeps the first from starting or a second launch from ending.
//
// The test process only arranges: the instance (--first) and the second
// launches (--second) are this binary run again, and the other user's
// processes are forked children that drop to uid 65534 (the tests run as
// root).
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t other_uid = 65534;

std::string self_path;

platform::PackagedContext context_named(std::string identifier) {
  platform::PackagedContext context;
  context.config.identifier = std::move(identifier);
  context.config.product_name = "test";
  return context;
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// --- processes --------------------------------------------------------------

// Runs this binary again with args from folder; XDG_RUNTIME_DIR set to
// runtime_dir, or unset.
pid_t spawn_self(const std::vector<std::string>& args, const std::optional<std::string>& runtime_dir,
                 const std::string& folder, int stdin_fd = -1, int stdout_fd = -1) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (stdin_fd >= 0) dup2(stdin_fd, 0);
  if (stdout_fd >= 0) dup2(stdout_fd, 1);
  if (chdir(folder.c_str()) != 0) _exit(90);
  if (runtime_dir)
    setenv("XDG_RUNTIME_DIR", runtime_dir->c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  std::vector<char*> argv{self_path.data()};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(self_path.c_str(), argv.data());
  _exit(91);
}

// The exit code of child once it ends before timeout; killed otherwise.
std::optional<int> exit_within(pid_t child, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Processor time (user and system) that process has used so far.
double processor_seconds(pid_t process) {
  std::ifstream in("/proc/" + std::to_string(process) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  // After the name: state is the 3rd field of the line, utime the 14th.
  for (int i = 3; i < 14; ++i) fields >> field;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The first launch, started as --first: says "ready" once it runs as the
// instance and then one line per launch handed over to it; it ends when its
// standard input closes. A held one starts only at go().
class Instance {
 public:
  Instance(const std::string& identifier, const std::optional<std::string>& runtime_dir, const std::string& folder,
           int descriptor_room = 0, bool held = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = spawn_self({"--first", identifier, std::to_string(descriptor_room), held ? "held" : "now"}, runtime_dir,
                      folder, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  Instance(const Instance&) = delete;
  ~Instance() {
    close(to_child_);
    exit_code(10s);
    close(from_child_);
  }

  pid_t pid() const { return pid_; }
  void go() { [[maybe_unused]] auto sent = write(to_child_, "g", 1); }

  // True once it runs as the instance; false when it ended first.
  bool ready(Clock::duration timeout = 30s) { return read_line(Clock::now() + timeout) == "ready"; }

  std::optional<HandOver> next_hand_over(Clock::duration timeout = 20s) {
    auto line = read_line(Clock::now() + timeout);
    if (!line) return std::nullopt;
    auto message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    return HandOver{message["args"].get<std::vector<std::string>>(), message["cwd"].get<std::string>()};
  }

  // Its exit code once it ends within timeout; killed otherwise.
  std::optional<int> exit_code(Clock::duration timeout) {
    if (!code_) {
      code_ = exit_within(pid_, timeout);
      if (!code_) code_ = -9;
    }
    return *code_ == -9 ? std::nullopt : code_;
  }

 private:
  std::optional<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd entry{from_child_, POLLIN, 0};
      if (poll(&entry, 1, milliseconds_left(deadline)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = read(from_child_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::optional<int> code_;
};

const std::vector<std::string> invite_args{"drav://invite/abc", "two words"};

pid_t launch_second(const std::string& identifier, const std::optional<std::string>& runtime_dir,
                    const std::string& folder, std::vector<std::string> args = invite_args) {
  args.insert(args.begin(), {"--second", identifier});
  return spawn_self(args, runtime_dir, folder);
}

std::vector<std::string> second_args(const std::string& identifier) {
  std::vector<std::string> args{self_path, "--second", identifier};
  args.insert(args.end(), invite_args.begin(), invite_args.end());
  return args;
}

// --- sockets ----------------------------------------------------------------

std::string abstract_name(const std::string& identifier) {
  return "@" + identifier + ".single-instance." + std::to_string(getuid());
}

sockaddr_un address_of(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }
  return address;
}

// A socket bound to name (a path, or "@" and an abstract name); -1 on failure.
int bound_socket(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un address = address_of(name, length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects without waiting; -1 when the listener's queue is full or nobody listens.
int connect_now(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un address = address_of(name, length);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a socket is bound to address, as /proc/net/unix shows ("@" for abstract names).
bool bound(const std::string& address) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 8 && fields >> field;) ++i;
    if (field == address) return true;
  }
  return false;
}

void become_other_user() {
  if (setgroups(0, nullptr) != 0 || setgid(other_uid) != 0 || setuid(other_uid) != 0) _exit(92);
}

// A process of another user that listens on address and counts what it
// receives, until told to stop.
class Squatter {
 public:
  explicit Squatter(const std::string& address) {
    int control[2], report[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(control[1]);
      close(report[0]);
      become_other_user();
      if (address[0] == '/') mkdir(fs::path(address).parent_path().c_str(), 0700);
      const int listener = bound_socket(address);
      if (listener < 0 || listen(listener, 16) != 0) _exit(93);
      [[maybe_unused]] auto said = write(report[1], "r", 1);
      long connections = 0, bytes = 0;
      std::vector<pollfd> watched{{control[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (;;) {
        poll(watched.data(), watched.size(), -1);
        if (watched[0].revents) break;
        if (watched[1].revents & POLLIN) {
          const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) {
            ++connections;
            watched.push_back({client, POLLIN, 0});
          }
        }
        for (std::size_t i = 2; i < watched.size(); ++i) {
          if (!watched[i].revents) continue;
          char chunk[4096];
          const ssize_t got = read(watched[i].fd, chunk, sizeof chunk);
          if (got > 0) {
            bytes += got;
          } else {
            close(watched[i].fd);
            watched.erase(watched.begin() + static_cast<long>(i--));
          }
        }
      }
      const std::string counts = std::to_string(connections) + " " + std::to_string(bytes);
      [[maybe_unused]] auto told = write(report[1], counts.data(), counts.size());
      _exit(0);
    }
    close(control[0]);
    close(report[1]);
    control_ = control[1];
    report_ = report[0];
    char ready = 0;
    listening_ = read(report_, &ready, 1) == 1;
  }
  Squatter(const Squatter&) = delete;
  ~Squatter() { received(); }

  bool listening() const { return listening_; }

  // Stops it; the bytes it received from all connections.
  long received() {
    if (pid_ > 0) {
      close(control_);
      std::string counts(64, '\0');
      const ssize_t got = read(report_, counts.data(), counts.size());
      counts.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      close(report_);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      std::istringstream(counts) >> connections_ >> bytes_;
    }
    return bytes_;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  bool listening_ = false;
  long connections_ = -1;
  long bytes_ = -1;
};

// --- the folders --------------------------------------------------------------

class SingleInstance : public ::testing::Test {
 public:
  void SetUp() override {
    char name[] = "/tmp/drav-single-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    // The other user's processes reach their folders inside.
    chmod(name, 0711);
    static int counter = 0;
    identifier_ = "test.drav.single." + std::to_string(getpid()) + "." + std::to_string(++counter);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A folder under the test's own, made with mode and owner.
  std::string folder(const std::string& name, mode_t mode = 0700, uid_t owner = geteuid()) const {
    const fs::path path = root_ / name;
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    if (owner != geteuid() && chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
    return path.string();
  }
  // A private runtime folder, as a session has it.
  std::string runtime() const { return folder("run"); }
  std::string socket_path(const std::string& runtime_dir) const {
    return runtime_dir + "/" + identifier_ + "/single-instance";
  }

  // A second launch from folder ends with 0 and instance has its launch.
  void expect_hand_over(Instance& instance, const std::optional<std::string>& runtime_dir) const {
    const std::string from = folder("from");
    const pid_t second = launch_second(identifier_, runtime_dir, from);
    EXPECT_EQ(exit_within(second, 30s), 0);
    const auto handed = instance.next_hand_over();
    ASSERT_TRUE(handed) << "nothing handed over";
    EXPECT_EQ(handed->args, second_args(identifier_));
    EXPECT_EQ(handed->cwd, from);
  }

  fs::path root_;
  std::string identifier_;
};

// Where the instance listens: in its runtime folder when that is private to
// the user, on the abstract name otherwise; a second launch finds it there.
TEST_F(SingleInstance, SecondLaunchHandsOverWhereverTheInstanceListens) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  struct Case {
    const char* name;
    // Makes the folders under root; the XDG_RUNTIME_DIR to run with (none: unset).
    std::function<std::optional<std::string>(SingleInstance&)> prepare;
    bool in_runtime_folder;
  };
  const std::vector<Case> cases{
      {"a private runtime folder", [](SingleInstance& t) { return t.runtime(); }, true},
      {"a runtime folder too long a path for a socket address",
       [](SingleInstance& t) { return t.folder(std::string(110, 'r')); }, true},
      {"no XDG_RUNTIME_DIR", [](SingleInstance&) { return std::nullopt; }, false},
      // Relative to the working folder it would name a private folder.
      {"a relative XDG_RUNTIME_DIR",
       [](SingleInstance& t) {
         t.runtime();
         return "run";
       },
       false},
      {"a runtime folder open to others", [](SingleInstance& t) { return t.folder("run", 0755); }, false},
      {"a runtime folder of another user", [](SingleInstance& t) { return t.folder("run", 0700, other_uid); },
       false},
      {"a runtime folder reached through a link",
       [](SingleInstance& t) {
         fs::create_directory_symlink(t.folder("real"), t.root_ / "run");
         return (t.root_ / "run").string();
       },
       false},
      {"its own folder open to others",
       [](SingleInstance& t) {
         t.folder("run/" + t.identifier_, 0750);
         return t.runtime();
       },
       false},
      {"its own folder of another user",
       [](SingleInstance& t) {
         t.folder("run/" + t.identifier_, 0700, other_uid);
         return t.runtime();
       },
       false},
      {"its own folder reached through a link",
       [](SingleInstance& t) {
         const std::string runtime_dir = t.runtime();
         fs::create_directory_symlink(t.folder("real"), runtime_dir + "/" + t.identifier_);
         return runtime_dir;
       },
       false},
      {"its own folder is a file",
       [](SingleInstance& t) {
         const std::string runtime_dir = t.runtime();
         std::ofstream(runtime_dir + "/" + t.identifier_) << "x";
         return runtime_dir;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto runtime_dir = c.prepare(*this);
    Instance instance(identifier_, runtime_dir, root_.string());
    ASSERT_TRUE(instance.ready());
    if (c.in_runtime_folder) {
      EXPECT_TRUE(fs::is_socket(socket_path(*runtime_dir)));
      EXPECT_FALSE(bound(abstract_name(identifier_)));
    } else {
      EXPECT_TRUE(bound(abstract_name(identifier_)));
      EXPECT_FALSE(fs::exists(root_ / "run" / identifier_ / "single-instance"));
    }
    expect_hand_over(instance, runtime_dir);
  }
}

// Another user's socket where the instance would listen or look: the
// instance starts all the same and the other user receives nothing.
TEST_F(SingleInstance, AnotherUsersSocketTakesNothingAndStopsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  struct Case {
    const char* name;
    // Starts the squatter; the XDG_RUNTIME_DIR to run with.
    std::function<std::optional<std::string>(SingleInstance&, std::optional<Squatter>&)> prepare;
    bool takes_launches;  // the instance can listen, so a second launch hands over
  };
  const std::vector<Case> cases{
      {"the abstract name, beside a runtime folder",
       [](SingleInstance& t, std::optional<Squatter>& squatter) {
         squatter.emplace(abstract_name(t.identifier_));
         return t.runtime();
       },
       true},
      {"the abstract name, without a runtime folder",
       [](SingleInstance& t, std::optional<Squatter>& squatter) {
         squatter.emplace(abstract_name(t.identifier_));
         return std::nullopt;
       },
       false},
      // Only root can put it there; the socket's listener is who counts.
      {"the socket path in the runtime folder",
       [](SingleInstance& t, std::optional<Squatter>& squatter) {
         const std::string own = t.folder("squat", 0700, other_uid) + "/socket";
         squatter.emplace(own);
         const std::string runtime_dir = t.runtime();
         t.folder("run/" + t.identifier_);
         fs::rename(own, t.socket_path(runtime_dir));
         return runtime_dir;
       },
       true},
      // XDG_RUNTIME_DIR left over from another user's session.
      {"the socket path in another user's runtime folder",
       [](SingleInstance& t, std::optional<Squatter>& squatter) {
         const std::string runtime_dir = t.folder("run", 0700, other_uid);
         squatter.emplace(t.socket_path(runtime_dir));
         return runtime_dir;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::optional<Squatter> squatter;
    const auto runtime_dir = c.prepare(*this, squatter);
    ASSERT_TRUE(squatter->listening());
    {
      Instance instance(identifier_, runtime_dir, root_.string());
      ASSERT_TRUE(instance.ready()) << "the instance did not start";
      if (c.takes_launches) {
        expect_hand_over(instance, runtime_dir);
      } else {
        // No instance of this user's: the second launch starts as one too.
        EXPECT_EQ(exit_within(launch_second(identifier_, runtime_dir, root_.string()), 30s), 3);
      }
    }
    EXPECT_EQ(squatter->received(), 0);
  }
}

// Anyone may connect to the abstract name: another user's launch is not
// taken over.
TEST_F(SingleInstance, PeerOfAnotherUserHandsNothingOver) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  Instance instance(identifier_, std::nullopt, root_.string());
  ASSERT_TRUE(instance.ready());

  int answer[2];
  ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
  socklen_t length = 0;
  const sockaddr_un address = address_of(abstract_name(identifier_), length);
  const pid_t peer = fork();
  if (peer == 0) {
    become_other_user();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) _exit(94);
    const std::string message = R"({"args":["intruder","drav://invite/other"],"cwd":"/"})";
    [[maybe_unused]] auto sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char reply = 0;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 10000) > 0 && read(fd, &reply, 1) != 1) reply = 0;
    [[maybe_unused]] auto told = write(answer[1], &reply, 1);
    _exit(0);
  }
  close(answer[1]);
  char reply = 0;
  ASSERT_EQ(read(answer[0], &reply, 1), 1);
  close(answer[0]);
  EXPECT_EQ(exit_within(peer, 10s), 0);
  EXPECT_NE(reply, '1') << "the instance answered another user's launch";
  // Had it been taken, the intruder's launch would come first.
  expect_hand_over(instance, std::nullopt);
}

// Connections of this user's that send nothing: the instance neither spins
// nor runs out of descriptors, drops them after a few seconds and still
// takes a real launch.
TEST_F(SingleInstance, IdleConnectionsNeitherStallTheInstanceNorKeepALaunchOut) {
  struct Case {
    const char* name;
    int descriptor_room;  // free descriptors the instance has (0: its usual limit)
  };
  const std::vector<Case> cases{
      {"more connections than it takes", 0},
      {"more connections than it has descriptors for", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string runtime_dir = runtime();
    Instance instance(identifier_, runtime_dir, root_.string(), c.descriptor_room);
    ASSERT_TRUE(instance.ready());

    // The idle side: up to 1,100 connections made for a second and a half,
    // then how many the instance has closed; it ends once told to, and not
    // before, so that no connection closes but by the instance.
    int report[2], control[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
    const pid_t idle = fork();
    if (idle == 0) {
      close(control[1]);
      const rlimit plenty{4096, 4096};
      setrlimit(RLIMIT_NOFILE, &plenty);
      std::vector<pollfd> open;
      const auto flood_end = Clock::now() + 1500ms;
      while (open.size() < 1100 && Clock::now() < flood_end) {
        if (const int fd = connect_now(socket_path(runtime_dir)); fd >= 0)
          open.push_back({fd, POLLIN, 0});
        else
          std::this_thread::sleep_for(1ms);
      }
      const std::string connected = std::to_string(open.size()) + "\n";
      [[maybe_unused]] auto told = write(report[1], connected.data(), connected.size());
      std::size_t closed = 0;
      const auto deadline = Clock::now() + 15s;
      while (closed < open.size() && Clock::now() < deadline) {
        if (poll(open.data(), open.size(), 100) <= 0) continue;
        for (auto& entry : open) {
          if (entry.fd < 0 || !entry.revents) continue;
          entry.fd = -1;  // poll skips it; it stays open
          ++closed;
        }
      }
      const std::string result = std::to_string(closed) + "\n";
      told = write(report[1], result.data(), result.size());
      char end;
      [[maybe_unused]] auto ended = read(control[0], &end, 1);
      _exit(0);
    }
    close(report[1]);
    close(control[0]);
    FILE* from_idle = fdopen(report[0], "r");
    long connected = -1, closed = -1;
    ASSERT_EQ(fscanf(from_idle, "%ld", &connected), 1);
    EXPECT_GE(connected, 24) << "the idle connections were not made";

    const double before = processor_seconds(instance.pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processor_seconds(instance.pid()) - before, 0.5) << "the instance spins over its connections";

    expect_hand_over(instance, runtime_dir);
    ASSERT_EQ(fscanf(from_idle, "%ld", &closed), 1);
    fclose(from_idle);
    close(control[1]);
    EXPECT_EQ(closed, connected) << "idle connections were kept";
    EXPECT_EQ(exit_within(idle, 10s), 0);
  }
}

// A socket file that nobody listens on, as a crashed instance leaves it,
// is replaced; starters racing to replace it make one instance.
TEST_F(SingleInstance, StaleSocketFileIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> leave;
  };
  const std::vector<Case> cases{
      {"a socket nobody listens on", [](const std::string& path) { close(bound_socket(path)); }},
      {"a plain file", [](const std::string& path) { std::ofstream(path) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string runtime_dir = runtime();
    folder("run/" + identifier_);
    c.leave(socket_path(runtime_dir));
    Instance instance(identifier_, runtime_dir, root_.string());
    ASSERT_TRUE(instance.ready());
    EXPECT_TRUE(bound(socket_path(runtime_dir)));
    expect_hand_over(instance, runtime_dir);
  }
}

TEST_F(SingleInstance, StartersRacingOverAStaleSocketMakeOneInstance) {
  const std::string runtime_dir = runtime();
  folder("run/" + identifier_);
  close(bound_socket(socket_path(runtime_dir)));

  constexpr int starters = 8;
  std::vector<std::unique_ptr<Instance>> launches;
  for (int i = 0; i < starters; ++i)
    launches.push_back(std::make_unique<Instance>(identifier_, runtime_dir, root_.string(), 0, true));
  // All at once, as near as can be.
  std::this_thread::sleep_for(300ms);
  for (auto& launch : launches) launch->go();
  std::vector<Instance*> running;
  for (auto& launch : launches) {
    if (launch->ready())
      running.push_back(launch.get());
    else
      EXPECT_EQ(launch->exit_code(30s), 0) << "a starter that did not run as the instance";
  }
  ASSERT_EQ(running.size(), 1u);
  for (int i = 1; i < starters; ++i) EXPECT_TRUE(running[0]->next_hand_over()) << "hand-over " << i;
}

// The other starter here is the test: holding the lock, as a starter does
// while it replaces a stale socket, it puts its own listener in place. A
// starter that went by the stale file meanwhile would make a second
// instance; this one waits and hands over to the new listener.
TEST_F(SingleInstance, StarterWaitsForAnotherReplacingAStaleSocket) {
  const std::string runtime_dir = runtime();
  const std::string own = folder("run/" + identifier_);
  const std::string path = socket_path(runtime_dir);
  close(bound_socket(path));
  const int lock = open((own + "/single-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  Instance starter(identifier_, runtime_dir, root_.string());
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(unlink(path.c_str()), 0);
  const int listener = bound_socket(path);
  ASSERT_EQ(listen(listener, 16), 0);
  flock(lock, LOCK_UN);
  close(lock);

  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 20000), 1) << "the starter did not come to the new listener";
  const int launch = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string received;
  char chunk[4096];
  for (ssize_t got; (got = read(launch, chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<std::size_t>(got));
  [[maybe_unused]] auto answered = write(launch, "1", 1);
  close(launch);
  close(listener);
  EXPECT_EQ(starter.exit_code(20s), 0);
  const auto message = nlohmann::json::parse(received, nullptr, false);
  ASSERT_TRUE(message.is_object()) << received;
  EXPECT_EQ(message["cwd"], root_.string());
}

// A second launch against a listener that takes no launch over still ends,
// with 0, once its time-out has passed.
TEST_F(SingleInstance, SecondLaunchEndsWhenTheInstanceDoesNotAnswer) {
  struct Case {
    const char* name;
    bool accepts;  // accepts connections but never reads; else never accepts, its queue full
  };
  const std::vector<Case> cases{{"accepts but never reads", true}, {"never accepts", false}};
  // More than a socket buffers: the writer waits for the reader.
  const std::vector<std::string> long_args(4, std::string(120 * 1024, 'a'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string runtime_dir = runtime();
    folder("run/" + identifier_);
    const int listener = bound_socket(socket_path(runtime_dir));
    ASSERT_EQ(listen(listener, c.accepts ? 16 : 0), 0);
    fcntl(listener, F_SETFL, O_NONBLOCK);
    std::vector<int> held;
    if (!c.accepts)
      for (int fd; (fd = connect_now(socket_path(runtime_dir))) >= 0;) held.push_back(fd);

    const pid_t second = launch_second(identifier_, runtime_dir, root_.string(), long_args);
    std::optional<int> code;
    const auto deadline = Clock::now() + 30s;
    int status = 0;
    while (!code && Clock::now() < deadline) {
      if (c.accepts) {
        if (const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); fd >= 0)
          held.push_back(fd);
      }
      if (waitpid(second, &status, WNOHANG) == second) code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(10ms);
    }
    if (!code) {
      kill(second, SIGKILL);
      waitpid(second, nullptr, 0);
    }
    EXPECT_EQ(code, 0) << "the second launch did not end";
    for (const int fd : held) close(fd);
    close(listener);
  }
}

// --first: runs as the instance and reports, see Instance.
int run_first(const std::string& identifier, int descriptor_room, bool held) {
  char go;
  if (held && read(0, &go, 1) != 1) return 5;
  platform::AppBuilder builder;
  builder.plugin(platform::single_instance_plugin([](platform::AppHandle, std::vector<std::string> args,
                                                     std::string cwd) {
    std::printf("%s\n", nlohmann::json{{"args", args}, {"cwd", cwd}}.dump().c_str());
    std::fflush(stdout);
  }));
  builder.setup([descriptor_room](platform::AppHandle app) -> std::expected<void, std::string> {
    if (descriptor_room > 0) {
      int highest = 0;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(highest + 1 + descriptor_room);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    g_unix_fd_add(
        0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<platform::AppHandle*>(data)->exit(0);
          return G_SOURCE_REMOVE;
        },
        new platform::AppHandle(app));
    std::printf("ready\n");
    std::fflush(stdout);
    return {};
  });
  auto app = builder.build(context_named(identifier));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 4;
  }
  app->run();
}

}  // namespace

int main(int argc, char** argv) {
  self_path = fs::canonical("/proc/self/exe").string();
  if (argc >= 5 && std::string(argv[1]) == "--first")
    return run_first(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "held");
  if (argc >= 3 && std::string(argv[1]) == "--second") {
    // The second launch: building the application hands over and exits.
    platform::AppBuilder builder;
    builder.plugin(platform::single_instance_plugin([](auto, auto, auto) {}));
    auto app = builder.build(context_named(argv[2]));
    return 3;  // reached only when no first instance was found
  }
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// One instance per user. The running instance listens on a Unix socket in
// the user's runtime folder, $XDG_RUNTIME_DIR/<identifier>/single-instance,
// which no other user can reach. Only where there is no such folder does it
// use the abstract name <identifier>.single-instance.<uid>, which any local
// user may bind or reach: there both ends check who is on the other side.
//
// A second launch connects, sends {"args": [...], "cwd": "..."} and ends its
// side; the instance answers one byte once it has taken the launch over.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/linux/app_state.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t max_message_bytes = 1 << 20;
// A starting instance gives the running one this long to take its
// connection, its launch and to answer; past it, it ends all the same.
constexpr milliseconds hand_over_timeout{5000};
// Another starter holds the lock file at most for its own hand-over.
constexpr milliseconds lock_timeout = hand_over_timeout + milliseconds(1000);
// The running instance drops a connection that has not sent a whole
// launch this long after it was taken; launches come in microseconds.
constexpr guint idle_timeout_ms = 2000;
constexpr std::size_t max_connections = 32;
constexpr int listen_backlog = 16;
// Out of file descriptors, the listener waits for a connection to close,
// or this long, before it takes connections again.
constexpr guint descriptor_retry_ms = 1000;

constexpr const char* socket_name = "single-instance";
constexpr const char* lock_name = "single-instance.lock";

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
  std::string shown;  // for messages

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&address); }
};

Address abstract_address(const std::string& identifier) {
  Address result;
  result.address.sun_family = AF_UNIX;
  const std::string name = identifier + ".single-instance." + std::to_string(getuid());
  const std::size_t size = std::min(name.size(), sizeof(result.address.sun_path) - 1);
  std::memcpy(result.address.sun_path + 1, name.data(), size);  // sun_path[0] == 0: abstract
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  result.shown = "@" + name.substr(0, size);
  return result;
}

Address path_address(const std::string& path) {
  Address result;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, path.data(), path.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  result.shown = path;
  return result;
}

void say(const std::string& text) {
  std::fprintf(stderr, "single instance: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<uid_t> peer_uid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

bool same_user(int fd) { return peer_uid(fd) == geteuid(); }

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// --- the runtime folder -------------------------------------------------------

// $XDG_RUNTIME_DIR/<identifier>/, ours alone, with its lock file.
struct RuntimeFolder {
  int fd = -1;
  int lock_fd = -1;
  Address address;
};

bool private_to_us(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// The folder, or why it cannot be had.
std::expected<RuntimeFolder, std::string> open_runtime_folder(const std::string& identifier) {
  const char* variable = std::getenv("XDG_RUNTIME_DIR");
  if (!variable || variable[0] != '/') return std::unexpected(std::string("XDG_RUNTIME_DIR is no absolute path"));
  std::string runtime = variable;
  while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
  if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string::npos)
    return std::unexpected("the identifier \"" + identifier + "\" is no folder name");

  // Opened without following links and checked through the descriptor: the
  // folder checked is the folder used.
  const std::string runtime_unfit = "XDG_RUNTIME_DIR " + runtime + " is not a folder of this user's with mode 0700";
  const int runtime_fd = open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (runtime_fd < 0)
    return std::unexpected(errno == ENOTDIR || errno == ELOOP ? runtime_unfit : error_text("XDG_RUNTIME_DIR " + runtime));
  struct stat info{};
  if (fstat(runtime_fd, &info) != 0 || !private_to_us(info) || (info.st_mode & 0777) != 0700) {
    close(runtime_fd);
    return std::unexpected(runtime_unfit);
  }
  const std::string folder = runtime + "/" + identifier;
  if (mkdirat(runtime_fd, identifier.c_str(), 0700) != 0 && errno != EEXIST) {
    std::string why = error_text("cannot make " + folder);
    close(runtime_fd);
    return std::unexpected(why);
  }
  const std::string folder_unfit = folder + " is not a folder of this user's closed to others";
  RuntimeFolder result;
  result.fd = openat(runtime_fd, identifier.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(runtime_fd);
  if (result.fd < 0) return std::unexpected(errno == ENOTDIR || errno == ELOOP ? folder_unfit : error_text(folder));
  if (fstat(result.fd, &info) != 0 || !private_to_us(info)) {
    close(result.fd);
    return std::unexpected(folder_unfit);
  }
  result.lock_fd = openat(result.fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (result.lock_fd < 0) {
    std::string why = error_text(folder + "/" + lock_name);
    close(result.fd);
    return std::unexpected(why);
  }
  std::string path = folder + "/" + socket_name;
  // A path too long for an address is reached through the open folder.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    path = "/proc/self/fd/" + std::to_string(result.fd) + "/" + socket_name;
  result.address = path_address(path);
  return result;
}

// Waits for the lock until deadline; false when it was not had.
bool take_lock(int lock_fd, Clock::time_point deadline) {
  while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

void release_lock(int lock_fd) { flock(lock_fd, LOCK_UN); }

// --- the starting side ------------------------------------------------------

enum class Reach {
  ours,        // an instance of this user's took the connection
  other_user,  // someone else listens there
  nobody,      // nothing listens there (a stale socket file, a name not yet listening)
  no_answer,   // something listens but takes no connection in time
  failed,      // see error
};

struct Peer {
  Reach reach;
  int fd = -1;  // connected, non-blocking; ours only
  int error = 0;
};

Peer reach_instance(const Address& address, Clock::time_point deadline) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Reach::failed, -1, errno};
  for (;;) {
    const int left = milliseconds_left(deadline);
    if (left == 0) {
      close(fd);
      return {Reach::no_answer};
    }
    // A blocking connect waits for room in the listener's queue at most
    // this long.
    const timeval limit{left / 1000, (left % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, address.raw(), address.length) == 0) break;
    if (errno == EINTR) continue;
    const int error = errno;
    close(fd);
    if (error == ECONNREFUSED || error == ENOENT) return {Reach::nobody};
    if (error == EAGAIN || error == ETIMEDOUT) return {Reach::no_answer};
    return {Reach::failed, -1, error};
  }
  // The listener's credentials, as of its listen().
  if (!same_user(fd)) {
    close(fd);
    return {Reach::other_user};
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return {Reach::ours, fd};
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Sends this launch over a connection to the running instance and waits for
// its answer, all until deadline.
void hand_over(int fd, Clock::time_point deadline) {
  const std::string message = nlohmann::json{{"args", process_arguments()}, {"cwd", current_folder()}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t written = 0;
  while (written < message.size()) {
    const ssize_t n = send(fd, message.data() + written, message.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) break;
    } else {
      break;
    }
  }
  if (written == message.size()) {
    shutdown(fd, SHUT_WR);
    if (wait_for(fd, POLLIN, deadline)) {
      char answer;
      [[maybe_unused]] auto got = read(fd, &answer, 1);
    }
  }
  close(fd);
}

[[noreturn]] void end_handed_over(Peer peer, Clock::time_point deadline) {
  hand_over(peer.fd, deadline);
  std::fflush(nullptr);
  _exit(0);
}

// --- the running side -------------------------------------------------------

struct Listener {
  AppHandle app;
  SecondInstanceHandler handler;
  int fd = -1;
  guint source = 0;  // 0 while the listener is not polled
  guint retry_timer = 0;
  std::size_t connections = 0;
  bool stopped = false;
  // The socket file and its lock, in the runtime folder only.
  int folder_fd = -1;
  int lock_fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Connection {
  Listener* listener;
  int fd;
  guint read_source = 0;
  guint idle_timer = 0;
  std::string received;
};

gboolean on_connection(gint fd, GIOCondition, gpointer data);

void watch(Listener& listener) {
  if (listener.stopped) return;
  if (listener.retry_timer) g_source_remove(listener.retry_timer);
  listener.retry_timer = 0;
  if (!listener.source) listener.source = g_unix_fd_add(listener.fd, G_IO_IN, on_connection, &listener);
}

// Called from the callbacks of the connection's own sources.
void end_connection(Connection* connection) {
  g_source_remove(connection->read_source);
  g_source_remove(connection->idle_timer);
  close(connection->fd);
  Listener& listener = *connection->listener;
  delete connection;
  --listener.connections;
  // Room for one more, and a file descriptor.
  watch(listener);
}

void deliver(Connection& connection) {
  auto message = nlohmann::json::parse(connection.received, nullptr, false);
  if (!message.is_object() || !message["args"].is_array() || !message["cwd"].is_string()) return;
  std::vector<std::string> args;
  for (const auto& arg : message["args"]) {
    if (!arg.is_string()) return;
    args.push_back(arg.get<std::string>());
  }
  connection.listener->handler(connection.listener->app, std::move(args), message["cwd"].get<std::string>());
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  char buffer[8192];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (got > 0 && connection->received.size() + got <= max_message_bytes) {
    connection->received.append(buffer, static_cast<std::size_t>(got));
    return G_SOURCE_CONTINUE;
  }
  if (got == 0) {
    deliver(*connection);
    const char ack = '1';
    [[maybe_unused]] auto sent = send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  end_connection(connection);
  return G_SOURCE_REMOVE;
}

gboolean on_idle(gpointer data) {
  end_connection(static_cast<Connection*>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_retry(gpointer data) {
  auto& listener = *static_cast<Listener*>(data);
  listener.retry_timer = 0;
  watch(listener);
  return G_SOURCE_REMOVE;
}

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto& listener = *static_cast<Listener*>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) {
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return G_SOURCE_CONTINUE;
    // The waiting connection stays readable: polling on would spin. Take
    // connections again once one closes, or in a while.
    listener.source = 0;
    listener.retry_timer = g_timeout_add(descriptor_retry_ms, on_retry, &listener);
    return G_SOURCE_REMOVE;
  }
  // Where others can reach the socket (the abstract name), only the same
  // user may hand over a launch.
  if (!same_user(client)) {
    close(client);
    return G_SOURCE_CONTINUE;
  }
  auto* connection = new Connection{&listener, client, 0, 0, {}};
  connection->read_source = g_unix_fd_add(client, G_IO_IN, on_readable, connection);
  connection->idle_timer = g_timeout_add(idle_timeout_ms, on_idle, connection);
  if (++listener.connections < max_connections) return G_SOURCE_CONTINUE;
  // Full: the rest wait in the queue until a connection ends.
  listener.source = 0;
  return G_SOURCE_REMOVE;
}

void stop_listening(Listener& listener) {
  listener.stopped = true;
  if (listener.source) g_source_remove(listener.source);
  if (listener.retry_timer) g_source_remove(listener.retry_timer);
  listener.source = listener.retry_timer = 0;
  if (listener.folder_fd < 0) {
    close(listener.fd);
    return;
  }
  // Under the lock, so that a starter replacing the file meanwhile keeps
  // its own; without it in time, the file stays behind as stale.
  const bool locked = take_lock(listener.lock_fd, Clock::now() + milliseconds(1000));
  struct stat info{};
  if (locked && fstatat(listener.folder_fd, socket_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_dev == listener.device && info.st_ino == listener.inode)
    unlinkat(listener.folder_fd, socket_name, 0);
  close(listener.fd);
  if (locked) release_lock(listener.lock_fd);
}

void listen_for_launches(AppHandle app, const SecondInstanceHandler& handler, int fd, const RuntimeFolder* folder) {
  auto* listener = new Listener{app, handler, fd};  // lives as long as the process
  if (folder) {
    listener->folder_fd = folder->fd;
    listener->lock_fd = folder->lock_fd;
    struct stat info{};
    if (fstatat(folder->fd, socket_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      listener->device = info.st_dev;
      listener->inode = info.st_ino;
    }
  }
  watch(*listener);
  app.raw()->cleanups.push_back([listener] { stop_listening(*listener); });
}

// The socket in the runtime folder. A socket file there that no instance of
// ours listens on (left by a crash) is replaced; the lock keeps two
// starters from both replacing it.
std::expected<void, std::string> start_in_folder(AppHandle app, const SecondInstanceHandler& handler,
                                                 const RuntimeFolder& folder) {
  const bool locked = take_lock(folder.lock_fd, Clock::now() + lock_timeout);
  if (!locked) say("another launch holds " + std::string(lock_name) + " too long; going on without it");
  const auto unlock = [&] {
    if (locked) release_lock(folder.lock_fd);
  };
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    unlock();
    return std::unexpected(error_text("socket"));
  }
  // More than one round only where another starter went ahead without the lock.
  for (int round = 1;; ++round) {
    if (bind(fd, folder.address.raw(), folder.address.length) == 0) break;
    if (errno != EADDRINUSE || round == 3) {
      std::string why = error_text("bind " + folder.address.shown);
      close(fd);
      unlock();
      return std::unexpected(why);
    }
    const auto deadline = Clock::now() + hand_over_timeout;
    const Peer peer = reach_instance(folder.address, deadline);
    if (peer.reach == Reach::ours) {
      close(fd);
      unlock();
      end_handed_over(peer, deadline);
    }
    if (peer.reach == Reach::no_answer) {
      // Only this user can listen in the folder: an instance that is stuck.
      say("the running instance at " + folder.address.shown + " does not answer");
      std::fflush(nullptr);
      _exit(0);
    }
    if (peer.reach == Reach::failed) {
      close(fd);
      unlock();
      return std::unexpected("cannot reach " + folder.address.shown + ": " + std::strerror(peer.error));
    }
    // Nobody listens (a crashed instance's file), or another user does.
    if (unlinkat(folder.fd, socket_name, 0) != 0 && errno != ENOENT) {
      std::string why = error_text("cannot replace " + folder.address.shown);
      close(fd);
      unlock();
      return std::unexpected(why);
    }
  }
  // Whatever the umask, the owner can connect: a starter unable to would
  // take the socket for a stale one.
  fchmodat(folder.fd, socket_name, 0600, 0);
  if (listen(fd, listen_backlog) != 0) {
    std::string why = error_text("listen");
    unlinkat(folder.fd, socket_name, 0);
    close(fd);
    unlock();
    return std::unexpected(why);
  }
  listen_for_launches(app, handler, fd, &folder);
  unlock();
  return {};
}

// The abstract name. It cannot be taken from whoever holds it: held by
// someone other than an instance of ours, this instance runs without taking
// launches over.
std::expected<void, std::string> start_on_abstract_name(AppHandle app, const SecondInstanceHandler& handler,
                                                        const std::string& identifier) {
  const Address address = abstract_address(identifier);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error_text("socket"));
  // Another starter may have bound the name and not listen yet.
  const auto settle = Clock::now() + milliseconds(250);
  for (;;) {
    if (bind(fd, address.raw(), address.length) == 0) break;
    if (errno != EADDRINUSE) {
      std::string why = error_text("bind " + address.shown);
      close(fd);
      return std::unexpected(why);
    }
    const auto deadline = Clock::now() + hand_over_timeout;
    const Peer peer = reach_instance(address, deadline);
    if (peer.reach == Reach::ours) {
      close(fd);
      end_handed_over(peer, deadline);
    }
    if (peer.reach == Reach::nobody && Clock::now() < settle) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    close(fd);
    say(address.shown + (peer.reach == Reach::other_user ? " is held by another user" : " is held and does not answer") +
        ": this instance takes no later launches over");
    return {};
  }
  if (listen(fd, listen_backlog) != 0) {
    std::string why = error_text("listen");
    close(fd);
    return std::unexpected(why);
  }
  listen_for_launches(app, handler, fd, nullptr);
  return {};
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance) {
  return Plugin{"single-instance",
                [handler = std::move(on_second_instance)](AppHandle app) -> std::expected<void, std::string> {
                  const std::string& identifier = app.context().config.identifier;
                  auto folder = open_runtime_folder(identifier);
                  if (folder) return start_in_folder(app, handler, *folder);
                  say(folder.error() + "; using the abstract name " + abstract_address(identifier).shown);
                  return start_on_abstract_name(app, handler, identifier);
                }};
}

}  // namespace platform

// One instance per user: an abstract-namespace Unix socket named after the
// application identifier and the user. Abstract sockets vanish with their
// process, so a crash leaves no stale lock behind.
#include "platform/single_instance.hpp"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/linux/app_state.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

constexpr std::size_t max_message_bytes = 1 << 20;
constexpr int hand_over_timeout_ms = 5000;

struct Listener {
  AppHandle app;
  SecondInstanceHandler handler;
  int fd = -1;
};

struct Connection {
  Listener* listener;
  int fd;
  std::string received;
};

sockaddr_un socket_address(const std::string& identifier, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = identifier + ".single-instance." + std::to_string(getuid());
  const std::size_t size = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), size);  // sun_path[0] == 0: abstract
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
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
    [[maybe_unused]] auto sent = send(fd, &ack, 1, MSG_NOSIGNAL);
  }
  close(fd);
  delete connection;
  return G_SOURCE_REMOVE;
}

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  // Anyone on the machine may connect to an abstract socket: only the same
  // user may hand over a launch.
  if (!same_user(client)) {
    close(client);
    return G_SOURCE_CONTINUE;
  }
  g_unix_fd_add(client, G_IO_IN, on_readable, new Connection{listener, client, {}});
  return G_SOURCE_CONTINUE;
}

// Sends this launch to the running instance and waits for its answer.
void hand_over(const sockaddr_un& address, socklen_t length) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    const std::string message = nlohmann::json{{"args", process_arguments()}, {"cwd", current_folder()}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::size_t written = 0;
    while (written < message.size()) {
      const ssize_t n = send(fd, message.data() + written, message.size() - written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    pollfd answer{fd, POLLIN, 0};
    if (poll(&answer, 1, hand_over_timeout_ms) > 0) {
      char ack;
      [[maybe_unused]] auto got = read(fd, &ack, 1);
    }
  }
  close(fd);
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance) {
  return Plugin{"single-instance",
                [handler = std::move(on_second_instance)](AppHandle app) -> std::expected<void, std::string> {
                  socklen_t length = 0;
                  const sockaddr_un address = socket_address(app.context().config.identifier, length);
                  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
                  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
                    close(fd);
                    // Another instance holds the name (or it cannot be had): hand over and end.
                    hand_over(address, length);
                    std::fflush(nullptr);
                    _exit(0);
                  }
                  if (listen(fd, 16) != 0) {
                    close(fd);
                    return std::unexpected(std::string("listen: ") + std::strerror(errno));
                  }
                  auto* listener = new Listener{app, handler, fd};  // lives as long as the process
                  const guint source = g_unix_fd_add(fd, G_IO_IN, on_connection, listener);
                  app.raw()->cleanups.push_back([source, listener] {
                    g_source_remove(source);
                    close(listener->fd);
                  });
                  return {};
                }};
}

}  // namespace platform

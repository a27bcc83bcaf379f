// Command round trips and channel delivery between a page and native code,
// measured in a real window: the page drives the calls and reports.
//   bench_ipc [calls] [messages] [message bytes] [ms between messages] [csp]
// With no pause the channel is flooded (throughput); with a pause (16.667
// for 60 a second; puts follow a fixed schedule) each message travels alone
// (latency). The round trip is taken natively, between one call's arrival
// and the next, and in the page around each await (performance.now, in
// steps of 0.1 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/acl.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/window.hpp"
#include "round_trips.hpp"

namespace {

// Measured round trips: the page runs its loop with i <= calls after 200 unmeasured warm-up
// echoes, so the default 10000 gives 10001 timed calls.
int calls = 10000;
int messages = 300;
// Each message carries the send time as a double in its first 8 bytes, which the page reads with
// getFloat64 at offset 0, little-endian; the rest is filler.
int message_bytes = 300 * 1024;
double pause_ms = 0;  // between the starts of two puts

// With "csp" the page forbids itself connections to other origins, as a
// server's page may: <meta http-equiv="Content-Security-Policy" content="connect-src 'self'">.
bool strict_page = false;

const char* page_head = R"html(<!doctype html><meta charset="utf-8">)html";
const char* strict_policy =
    R"html(<meta http-equiv="Content-Security-Policy" content="connect-src 'self'">)html";
// The page asks for the configuration, warms up, times each echo, then opens a channel and counts
// the messages. It sends its call times in pieces and finally reports everything through
// bench_done.
const char* page = R"html(<body><script>
const ipc = window.__dravIpc;
// What the page's policy refused, as the page sees it.
const refused = [];
document.addEventListener("securitypolicyviolation", (e) => refused.push(e.violatedDirective + " " + e.blockedURI));
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
(async () => {
  const cfg = await ipc.invoke("bench_config", {});
  for (let i = 0; i < 200; i++) await ipc.invoke("bench_echo", {});
  const times = [], call = [], resolved = [];
  for (let i = 0; i <= cfg.calls; i++) {
    const begun = performance.now();
    await ipc.invoke("bench_echo", { measure: true });
    const end = performance.now();
    times.push(end - begun);
    call.push(begun);
    resolved.push(end);
  }
  let received = 0, bytes = 0, done;
  const latencies = [];
  const finished = new Promise((r) => (done = r));
  const id = ipc.transformCallback(({ message }) => {
    const sent = new DataView(message).getFloat64(0, true);
    latencies.push(performance.timeOrigin + performance.now() - sent);
    bytes += message.byteLength;
    if (++received === cfg.messages) done();
  });
  const start = performance.now();
  const sender = await ipc.invoke("bench_stream", { channel: "__drav_channel__:" + id });
  await finished;
  const seconds = (performance.now() - start) / 1000;
  // In pieces: a call's arguments are refused above 1 MiB.
  for (let at = 0; at < call.length; at += 4000)
    await ipc.invoke("bench_times", { origin: performance.timeOrigin, call: call.slice(at, at + 4000),
                                      resolved: resolved.slice(at, at + 4000) });
  await ipc.invoke("bench_done", { report: {
    channel: { messages: received, message_bytes: cfg.message_bytes, messages_per_second: received / seconds,
               megabytes_per_second: bytes / seconds / 1e6,
               latency_ms: { p50: pct(latencies, 0.5), p99: pct(latencies, 0.99) },
               put_ms: sender },
    round_trip_page_ms: { p50: pct(times, 0.5), p90: pct(times, 0.9), p99: pct(times, 0.99), count: times.length },
    refused_by_policy: refused,
  } });
})();
</script>)html";

// Wall-clock milliseconds since the epoch, because the page compares this with
// performance.timeOrigin plus performance.now(), which is on that same scale; a steady clock has
// no shared origin with the page.
double now_epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Runs on its own thread and times each send_bytes alone. It resolves the page's bench_stream call
// with the median and 99th percentile of those put times, so that call only settles after the last
// put.
void stream(platform::Channel channel, platform::Responder responder) {
  std::vector<std::byte> payload(static_cast<std::size_t>(message_bytes), std::byte{0x5a});
  std::vector<double> puts;
  // The schedule's anchor: put i+1 is due at first + pause_ms * (i + 1).
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    const double sent = now_epoch_ms();
    std::memcpy(payload.data(), &sent, sizeof sent);
    const auto start = std::chrono::steady_clock::now();
    // A failed send ends the stream early. The page then never reaches its message count, and only
    // the puts made so far are reported.
    if (!channel.send_bytes(payload)) break;
    puts.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Sleeping until a fixed deadline rather than for a fixed span keeps send time from adding
    // drift. With 16.667, put 3 still starts 50 ms after the first.
    if (pause_ms > 0)
      std::this_thread::sleep_until(first + std::chrono::duration<double, std::milli>(pause_ms * (i + 1)));
  }
  std::sort(puts.begin(), puts.end());
  // Nearest-rank picks on the sorted times: 300 puts give indices 150 and 297.
  responder.resolve({{"p50", puts.empty() ? 0 : puts[puts.size() / 2]},
                     {"p99", puts.empty() ? 0 : puts[puts.size() * 99 / 100]}});
}

bench::RoundTrips round_trips;
// Gathers the page's call and resolved times across every bench_times piece, in the order the page
// sends them, since it awaits each piece.
nlohmann::json page_times = {{"call", nlohmann::json::array()}, {"resolved", nlohmann::json::array()}};

// Returns false for commands it does not know and true for every command it answers or rejects.
bool handle(platform::Invoke& call) {
  if (call.command == "bench_echo") {
    // Only measured echoes reach the native timer, so the 200 warm-up calls stay out of the native
    // round trips.
    if (call.args.value("measure", false)) round_trips.arrived();
    call.responder.resolve(nullptr);
  } else if (call.command == "bench_times") {
    page_times["origin"] = call.args["origin"];
    for (const char* key : {"call", "resolved"})
      for (const auto& time : call.args[key]) page_times[key].push_back(time);
    call.responder.resolve(nullptr);
  } else if (call.command == "bench_config") {
    call.responder.resolve({{"calls", calls}, {"messages", messages}, {"message_bytes", message_bytes}});
  } else if (call.command == "bench_stream") {
    auto channel = platform::channel_arg(call, "channel");
    if (!channel) {
      call.responder.reject(channel.error());
      return true;
    }
    // The responder is handed to the detached thread, and the handler returns without resolving;
    // stream resolves it when the puts end.
    std::thread(stream, std::move(*channel), call.responder).detach();
  } else if (call.command == "bench_done") {
    nlohmann::json report = call.args["report"];
    // Adds the native round-trip figures, computed with the page's times, to the page's own report
    // before it is printed as one JSON object.
    report.update(round_trips.report(page_times));
    std::printf("%s\n", report.dump(2).c_str());
    call.responder.resolve(nullptr);
    call.app.exit(0);
  } else {
    return false;
  }
  return true;
}

// Serves the one page and grants the five bench commands, each through its own permission, all
// gathered under one capability.
platform::PackagedContext bench_context() {
  platform::PackagedContext context;
  context.config.identifier = "chat.drav.bench-ipc";
  context.config.product_name = "bench";
  context.assets.find = [](std::string_view path) -> std::optional<platform::Asset> {
    if (path != "/bench.html") return std::nullopt;
    // Head first, then the optional policy, then the body and script, so the meta policy precedes
    // the script it governs.
    const std::string text = std::string(page_head) + (strict_page ? strict_policy : "") + page;
    return platform::Asset{"text/html", std::vector<std::uint8_t>(text.begin(), text.end())};
  };
  platform::Manifest manifest{std::string(platform::app_manifest_key), {}, std::nullopt};
  platform::Capability capability{"bench", {"bench"}, true, {}, {}};
  for (const char* command : {"bench_echo", "bench_config", "bench_times", "bench_stream", "bench_done"}) {
    // For example "allow-bench_echo", which lists that one command.
    const std::string id = std::string("allow-") + command;
    manifest.permissions.emplace(id, platform::Permission{id, {command}, {}});
    capability.permissions.push_back(id);
  }
  context.access.manifests.emplace(manifest.key, manifest);
  if (auto added = platform::add_capability(context.access, capability); !added)
    platform::fatal("bench tables: " + added.error());
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) calls = std::atoi(argv[1]);
  if (argc > 2) messages = std::atoi(argv[2]);
  // atoi yields 0 on text that is not a number; the floor of 16 keeps room for the 8-byte send
  // time.
  if (argc > 3) message_bytes = std::max(16, std::atoi(argv[3]));
  // A negative or unreadable pause becomes 0, which floods the channel.
  if (argc > 4) pause_ms = std::max(0.0, std::atof(argv[4]));
  if (argc > 5) strict_page = std::string_view(argv[5]) == "csp";
  platform::AppBuilder builder;
  builder.command_handler(handle);
  builder.setup([](platform::AppHandle app) -> std::expected<void, std::string> {
    platform::WindowOptions options;
    options.label = "bench";
    // Loaded as "/bench.html", the one path the asset finder answers.
    options.url = platform::LocalPage{"bench.html"};
    options.title = "bench";
    auto window = platform::build_window(app, std::move(options));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build(bench_context());
  if (!app) platform::fatal(app.error());
  app->run();
}

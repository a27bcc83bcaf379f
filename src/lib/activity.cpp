#include "lib/activity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "lib/page_events.hpp"

namespace drav_desktop_lib {

constexpr std::array<GameRow, 90> game_table = {{
    {"cs2.exe", "Counter-Strike 2"},
    {"csgo.exe", "Counter-Strike: Global Offensive"},
    {"valorant-win64-shipping.exe", "VALORANT"},
    {"leagueoflegends.exe", "League of Legends"},
    {"league of legends.exe", "League of Legends"},
    {"dota2.exe", "Dota 2"},
    {"fortniteclient-win64-shipping.exe", "Fortnite"},
    {"r5apex.exe", "Apex Legends"},
    {"r5apex_dx12.exe", "Apex Legends"},
    {"overwatch.exe", "Overwatch 2"},
    {"rocketleague.exe", "Rocket League"},
    {"minecraft.windows.exe", "Minecraft"},
    {minecraft_java_name, "Minecraft"},
    {"robloxplayerbeta.exe", "Roblox"},
    {"gta5.exe", "Grand Theft Auto V"},
    {"gta5_enhanced.exe", "Grand Theft Auto V"},
    {"rdr2.exe", "Red Dead Redemption 2"},
    {"eldenring.exe", "ELDEN RING"},
    {"cyberpunk2077.exe", "Cyberpunk 2077"},
    {"witcher3.exe", "The Witcher 3: Wild Hunt"},
    {"bg3.exe", "Baldur's Gate 3"},
    {"bg3_dx11.exe", "Baldur's Gate 3"},
    {"starfield.exe", "Starfield"},
    {"skyrimse.exe", "The Elder Scrolls V: Skyrim"},
    {"fallout4.exe", "Fallout 4"},
    {"destiny2.exe", "Destiny 2"},
    {"cod.exe", "Call of Duty"},
    {"modernwarfare.exe", "Call of Duty: Modern Warfare"},
    {"blackops6.exe", "Call of Duty: Black Ops 6"},
    {"bf2042.exe", "Battlefield 2042"},
    {"rainbowsix.exe", "Rainbow Six Siege"},
    {"rainbowsix_vulkan.exe", "Rainbow Six Siege"},
    {"tslgame.exe", "PUBG: BATTLEGROUNDS"},
    {"escapefromtarkov.exe", "Escape from Tarkov"},
    {"rust.exe", "Rust"},
    {"terraria.exe", "Terraria"},
    {"stardew valley.exe", "Stardew Valley"},
    {"among us.exe", "Among Us"},
    {"phasmophobia.exe", "Phasmophobia"},
    {"lethal company.exe", "Lethal Company"},
    {"valheim.exe", "Valheim"},
    {"palworld-win64-shipping.exe", "Palworld"},
    {"helldivers2.exe", "HELLDIVERS 2"},
    {"deadbydaylight-win64-shipping.exe", "Dead by Daylight"},
    {"warframe.x64.exe", "Warframe"},
    {"pathofexile.exe", "Path of Exile"},
    {"pathofexile_x64steam.exe", "Path of Exile"},
    {"pathofexile2.exe", "Path of Exile 2"},
    {"diablo iv.exe", "Diablo IV"},
    {"wow.exe", "World of Warcraft"},
    {"hearthstone.exe", "Hearthstone"},
    {"ffxiv_dx11.exe", "FINAL FANTASY XIV"},
    {"genshinimpact.exe", "Genshin Impact"},
    {"starrail.exe", "Honkai: Star Rail"},
    {"zenlesszonezero.exe", "Zenless Zone Zero"},
    {"osu!.exe", "osu!"},
    {"factorio.exe", "Factorio"},
    {"satisfactory.exe", "Satisfactory"},
    {"factorygame-win64-shipping.exe", "Satisfactory"},
    {"eurotrucks2.exe", "Euro Truck Simulator 2"},
    {"cities.exe", "Cities: Skylines"},
    {"cities2.exe", "Cities: Skylines II"},
    {"civilizationvi.exe", "Sid Meier's Civilization VI"},
    {"eu4.exe", "Europa Universalis IV"},
    {"hoi4.exe", "Hearts of Iron IV"},
    {"sotgame.exe", "Sea of Thieves"},
    {"forzahorizon5.exe", "Forza Horizon 5"},
    {"acc.exe", "Assetto Corsa Competizione"},
    {"fc25.exe", "EA SPORTS FC 25"},
    {"fc24.exe", "EA SPORTS FC 24"},
    {"nba2k25.exe", "NBA 2K25"},
    {"thefinals.exe", "THE FINALS"},
    {"marvelrivals_launcher.exe", "Marvel Rivals"},
    {"marvel-win64-shipping.exe", "Marvel Rivals"},
    {"deadlock.exe", "Deadlock"},
    {"hollow_knight.exe", "Hollow Knight"},
    {"hades.exe", "Hades"},
    {"hades2.exe", "Hades II"},
    {"celeste.exe", "Celeste"},
    {"sims4.exe", "The Sims 4"},
    {"ts4_x64.exe", "The Sims 4"},
    {"subnautica.exe", "Subnautica"},
    {"nms.exe", "No Man's Sky"},
    {"monsterhunterwilds.exe", "Monster Hunter Wilds"},
    {"monsterhunterworld.exe", "Monster Hunter: World"},
    {"sekiro.exe", "Sekiro: Shadows Die Twice"},
    {"darksoulsiii.exe", "DARK SOULS III"},
    {"re4.exe", "Resident Evil 4"},
    {"spider-man.exe", "Marvel's Spider-Man"},
    {"hogwartslegacy.exe", "Hogwarts Legacy"},
}};

namespace {

// A key that is not all lower case, or a duplicate, could never match or would be shadowed.
consteval bool keys_are_lower_case_and_unique() {
  for (std::size_t i = 0; i < game_table.size(); ++i) {
    if (game_table[i].exe.empty() || game_table[i].title.empty()) return false;
    for (char c : game_table[i].exe)
      if (c >= 'A' && c <= 'Z') return false;
    for (std::size_t j = 0; j < i; ++j)
      if (game_table[i].exe == game_table[j].exe) return false;
  }
  return true;
}
static_assert(keys_are_lower_case_and_unique());

// The main class that the Minecraft launcher starts the Java Edition client with.
constexpr std::string_view minecraft_main_class = "net.minecraft.client.main.Main";

bool is_java_runtime(std::string_view name) {
  const std::string lowered = lower_case(name);
  return lowered == "java" || lowered == "javaw" || lowered == "java.exe" || lowered == "javaw.exe";
}

// True when one of the arguments after argv[0] is exactly arg.
bool has_argument(std::string_view cmdline, std::string_view arg) {
  std::size_t at = cmdline.find('\0');
  while (at != std::string_view::npos && at + 1 < cmdline.size()) {
    const std::size_t start = at + 1;
    at = cmdline.find('\0', start);
    if (cmdline.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start) == arg)
      return true;
  }
  return false;
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<int> process_id(std::string_view entry) {
  int pid = 0;
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (entry.empty() || entry[0] == '-' || error != std::errc() || end != entry.data() + entry.size())
    return std::nullopt;
  return pid;
}

// argv[0] gives no name: missing, empty, or ending in a separator.
bool needs_comm(std::string_view cmdline) {
  const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  return argv0.empty() || argv0.back() == '/' || argv0.back() == '\\';
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::string_view> game_for_name(std::string_view name) {
  const std::string lowered = lower_case(name);
  for (const GameRow& row : game_table)
    if (row.exe == lowered) return row.title;
  return std::nullopt;
}

std::optional<std::string_view> find_game(std::span<const std::string> names) {
  for (const std::string& name : names)
    if (auto title = game_for_name(name)) return title;
  return std::nullopt;
}

nlohmann::json activity_payload(std::optional<std::string_view> title) {
  if (!title) return nullptr;
  return nlohmann::json{{"name", *title}, {"type", 0}};
}

std::optional<nlohmann::json> activity_change(std::optional<std::string>& last,
                                              std::optional<std::string_view> now) {
  if (!now) {
    if (!last) return std::nullopt;
    last.reset();
    return activity_payload(std::nullopt);
  }
  if (last && *last == *now) return std::nullopt;
  last = std::string(*now);
  return activity_payload(now);
}

std::optional<nlohmann::json> activity_scan(std::optional<std::string>& last,
                                            std::span<const std::string> names) {
  return activity_change(last, find_game(names));
}

std::string process_name(std::string_view cmdline, std::string_view comm) {
  const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  // npos + 1 is 0: a name without a separator is taken whole.
  std::string name(argv0.substr(argv0.find_last_of("/\\") + 1));
  if (name.empty()) {
    if (comm.ends_with('\n')) comm.remove_suffix(1);
    name = comm;
  }
  if (!name.empty() && is_java_runtime(name) && has_argument(cmdline, minecraft_main_class))
    return std::string(minecraft_java_name);
  return name;
}

std::vector<std::string> running_process_names(const std::filesystem::path& proc) {
  std::vector<int> pids;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (auto pid = process_id(entry->d_name)) pids.push_back(*pid);
    ::closedir(dir);
  } else {
    return {};
  }
  std::sort(pids.begin(), pids.end());

  std::vector<std::string> names;
  names.reserve(pids.size());
  for (int pid : pids) {
    const std::filesystem::path folder = proc / std::to_string(pid);
    const auto cmdline = read_file(folder / "cmdline");
    if (!cmdline) continue;  // ended since the folder was listed
    std::optional<std::string> comm;
    if (needs_comm(*cmdline)) comm = read_file(folder / "comm");
    std::string name = process_name(*cmdline, comm.value_or(""));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

void activity_watch_loop(platform::AppHandle app, ActivityWatchSettings settings) {
  std::optional<std::string> last;
  for (;;) {
    std::this_thread::sleep_for(settings.interval);
    const std::vector<std::string> names = settings.list_processes();
    if (auto payload = activity_scan(last, names)) emit_to_main(app, "activity", *payload);
  }
}

}  // namespace drav_desktop_lib

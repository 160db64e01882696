// Writes an audit log of realistic events in the server's own line format to standard
// output: a fleet of machines deployed and captured by a team of technicians over two
// years, most operations successful, failures carrying an error message.
//
//   events_gen COUNT [MACHINES] [SEED]
//
// The output is the same for the same arguments. Built by events_bench.sh with the
// system compiler alone; it needs nothing from the project.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// Each table is read only through pick, so every entry is equally likely.
const char* const kModels[] = {
    "HP EliteBook 840 G8", "HP EliteBook 850 G7", "HP ProDesk 400 G7", "Dell Latitude 5420",
    "Dell Latitude 7430", "Dell OptiPlex 7090", "Lenovo ThinkPad T14 Gen 2", "Lenovo ThinkCentre M70q",
    "Microsoft Surface Laptop 4", "Fujitsu Esprimo D7011",
};
const char* const kImages[] = {
    "Windows 11 23H2 Enterprise", "Windows 11 23H2 Education", "Windows 10 22H2 Enterprise LTSC",
    "Lab base image 2025-03", "Front desk kiosk", "Engineering workstation (CAD)",
};
const char* const kProfiles[] = {"Lab", "Office", "Kiosk", "Engineering", "Classroom"};
const char* const kTechs[] = {"Ana Lima", "Jonas Berg", "Mei Chen", "Omar Haddad", "Priya Nair",
                              "Lucas Moreau", "Sara Novak", "Tom Walsh"};
// Entries go into JSON strings unescaped, so any quote or backslash must already be JSON-escaped,
// as the share path's backslashes are.
const char* const kErrors[] = {
    "DISM failed: 0x80070070 There is not enough space on the disk.",
    "network share unreachable: \\\\\\\\tarrow\\\\capture$ (error 53)",
    "image hash mismatch after download, retry 3 of 3",
    "disk 0 has no partitions after apply; BCD not written",
    "driver pack for model not found, continuing without drivers",
};

template <size_t N>
const char* pick(const char* const (&list)[N], std::mt19937_64& rng) {
  // Each call takes one draw from rng, so the order of pick calls in main fixes the output for a
  // given seed.
  return list[rng() % N];
}

// One machine of the fleet, fixed at startup and repeated in every event that picks it.
struct MachineInfo {
  std::string serial, mac, hostname, model;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: events_gen COUNT [MACHINES] [SEED]\n");
    return 2;
  }
  const int64_t count = std::strtoll(argv[1], nullptr, 10);
  const int machines = argc > 2 ? std::atoi(argv[2]) : 5000;
  // The seed defaults to 1, so the same arguments always reproduce the same draws and output.
  std::mt19937_64 rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);

  std::vector<MachineInfo> fleet(machines);
  for (int i = 0; i < machines; ++i) {
    char serial[24], mac[24], host[24];
    // Seven zero-padded decimal digits after a fixed prefix, e.g. a draw of 42 gives "5CG0000042";
    // serials can repeat between machines.
    std::snprintf(serial, sizeof serial, "5CG%07" PRIu64, rng() % 10000000);
    // Two fixed leading bytes, then bits 8 to 39 of one draw as the other four.
    uint64_t m = rng();
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", 0x3C, 0x52, unsigned(m >> 8 & 0xFF),
                  unsigned(m >> 16 & 0xFF), unsigned(m >> 24 & 0xFF), unsigned(m >> 32 & 0xFF));
    // Hostnames are unique, e.g. machine 7 is LAB-PC-0007.
    std::snprintf(host, sizeof host, "LAB-PC-%04d", i);
    fleet[i] = {serial, mac, host, pick(kModels, rng)};
  }

  // Two years of operations, evenly spread, each with a nanosecond fraction.
  const int64_t start = 1735689600;  // 2025-01-01T00:00:00Z
  // Seconds between consecutive events, e.g. COUNT 1000 gives 63072000 / 1000 = 63072 s; a COUNT
  // of zero or less divides by 1 instead.
  const double step = 2.0 * 365 * 86400 / static_cast<double>(count > 0 ? count : 1);
  std::string line;
  line.reserve(1024);
  static char buf[1 << 16];
  // Full buffering through a 64 KiB static buffer, set before the first write to stdout.
  std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
  for (int64_t i = 0; i < count; ++i) {
    // Per event the draws come in a fixed order: machine, type, failure, fraction, id, image id,
    // technician, then image, profile, duration and message where they apply.
    const MachineInfo& mc = fleet[rng() % fleet.size()];
    uint64_t r = rng() % 100;
    // Of 0 to 99: below 75 is deploy, 75 to 91 capture, 92 and up inventory.
    const char* type = r < 75 ? "deploy" : r < 92 ? "capture" : "inventory";
    // About 7 in 100 events fail, whatever their type.
    bool failed = rng() % 100 < 7;
    double t = static_cast<double>(start) + step * static_cast<double>(i);
    time_t secs = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char when[48];
    // n is 30 here, so when[n - 1] is the "Z".
    int n = std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<unsigned>(rng() % 1000000000));
    // The fraction only when it is not zero, trailing zeros dropped.
    int end = n - 1;  // at the "Z"
    while (when[end - 1] == '0') --end;
    // For fraction 120000000, ".120000000Z" becomes ".12Z"; for 0 every zero goes, then the dot,
    // leaving "00Z" after the seconds.
    if (when[end - 1] == '.') --end;
    when[end] = 'Z';
    when[end + 1] = '\0';
    char id[24], imageID[24];
    std::snprintf(id, sizeof id, "%016" PRIx64, rng());
    // The low 48 bits, printed as 12 hex digits.
    std::snprintf(imageID, sizeof imageID, "%012" PRIx64, static_cast<uint64_t>(rng() & 0xFFFFFFFFFFFFull));

    line = "{\"id\":\"";
    line += id;
    line += "\",\"time\":\"";
    line += when;
    line += "\",\"type\":\"";
    line += type;
    line += "\",\"result\":\"";
    line += failed ? "failure" : "success";
    line += "\",\"technician\":\"";
    line += pick(kTechs, rng);
    line += "\",\"serial\":\"" + mc.serial + "\",\"model\":\"" + mc.model + "\",\"mac\":\"" + mc.mac +
            "\",\"hostname\":\"" + mc.hostname + "\"";
    // Inventory events carry no image, profile or duration; captures carry an image but no
    // profile.
    if (type[0] != 'i') {
      line += ",\"image_id\":\"";
      line += imageID;
      line += "\",\"image_name\":\"";
      line += pick(kImages, rng);
      line += "\"";
      if (type[0] == 'd') {
        line += ",\"profile\":\"";
        line += pick(kProfiles, rng);
        line += "\"";
      }
      // Duration from 300 to 3599 seconds.
      line += ",\"duration_s\":" + std::to_string(300 + rng() % 3300);
    }
    if (failed) {
      line += ",\"message\":\"";
      line += pick(kErrors, rng);
      line += "\"";
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // Exit status 1 when flushing the remaining buffered output fails.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

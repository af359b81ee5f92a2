/*
 * Produces imitation restic output, either a JSON array of snapshots or an `ls --json` stream with
 * one object per line, for the benchmarks to parse. Every random choice comes from one 64-bit
 * state, so each call advances it and the order of calls shapes what follows. The public methods
 * append piece by piece to a single string, with names and paths going through the escaping
 * helpers. split_lines then cuts such a stream into views that borrow the caller's text.
 */
#include "restic_output_generator.h"

#include <cstdio>

namespace tarnwick::bench {

namespace {

// Folder and file names as users make them; some need escaping in JSON.
constexpr const char* kFolders[] = {
    "Documents", "Projekte 2024", "\xC3\x9C" "berblick", "\xC3\xA9t\xC3\xA9 2024", "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "Tom & Jerry", "Reports <draft>", "src", "Backup copies",
    "A\xC3\xB1o nuevo", "Z\xC3\xBCrich B\xC3\xBCro", "Quarterly Reports", "Pictures", "Old stuff (2019)",
};
constexpr const char* kStems[] = {
    "read me", "na\xC3\xAFve caf\xC3\xA9", "R\xC3\xA9sum\xC3\xA9", "Angebot M\xC3\xBCller", "IMG", "photo",
    "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "\xE8\xA8\xAD\xE8\xA8\x88\xE6\x9B\xB8", "notes", "invoice \"final\"",
    "budget & plan", "main", "meeting minutes",
};
constexpr const char* kExtensions[] = {".txt", ".docx", ".jpg", ".pdf", ".xlsx", ".md", ".cpp", ".png"};
// Both forms of a zone occur, the letter Z and a signed offset, so a reader of the time stamps has
// to handle either.
constexpr const char* kZones[] = {"+01:00", "+02:00", "Z", "-08:00", "-07:00", "+05:30", "+09:00"};
// The last literal is split because "b" is a hexadecimal digit and would otherwise be read as part
// of the escape before it.
constexpr const char* kTags[] = {"daily", "weekly", "monthly", "before update", "\xC3\xBC" "bung"};
constexpr const char* kHosts[] = {"DESKTOP-7QK2M", "LAPTOP-ALICE", "fileserver", "B\xC3\x9CRO-PC"};

// Takes the length from the array's type, so a table can grow without a count to keep in step.
template <typename T, size_t N>
constexpr size_t count_of(const T (&)[N]) {
  return N;
}

// JSON string content the way restic's encoder writes it: quotes,
// backslashes, control characters and <, >, & escaped; UTF-8 kept as is.
void append_escaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // A plain char may be signed; UTF-8 bytes from 0x80 up would then be negative and pass the
    // test for control characters.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

void append_number(std::string& out, uint64_t value) { out += std::to_string(value); }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

ResticOutputGenerator::ResticOutputGenerator(uint64_t seed) : state_(seed) {}

// splitmix64: small, fast and the same everywhere.
uint64_t ResticOutputGenerator::next() {
  // The step and the multiplications wrap around at 64 bits, which is well defined for unsigned
  // numbers.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

std::string ResticOutputGenerator::hex_id() {
  char text[65];
  // Four numbers of 16 digits make 64. Each call also writes a terminating NUL, which the next one
  // overwrites with its first digit; the last NUL needs the 65th byte.
  for (int i = 0; i < 4; ++i) std::snprintf(text + i * 16, 17, "%016llx", static_cast<unsigned long long>(next()));
  return std::string(text, 64);
}

std::string ResticOutputGenerator::timestamp() {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 2015 + static_cast<int>(below(11));
  int month = 1 + static_cast<int>(below(12));
  // The length of the month is settled before the day is drawn, so 29 February appears only in
  // leap years such as 2024.
  int days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  int day = 1 + static_cast<int>(below(static_cast<size_t>(days)));
  char text[48];
  // The longest result has 35 characters: 19 for date and time, 10 for the fraction and 6 for the
  // zone.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09u%s", year, month, day,
                static_cast<int>(below(24)), static_cast<int>(below(60)), static_cast<int>(below(60)),
                static_cast<unsigned>(below(1000000000)), kZones[below(count_of(kZones))]);
  return text;
}

// Writes `count` snapshots as one array; a count of 0 gives "[]". With `unique_tags` above 0 each
// snapshot carries exactly that many tags found on no other, otherwise up to two from the small
// table.
std::string ResticOutputGenerator::snapshots_json(size_t count, size_t unique_tags) {
  std::string out = "[";
  std::string parent;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    std::string id = hex_id();
    std::string start = timestamp();
    const char* host = kHosts[below(count_of(kHosts))];
    out += "{\"time\":";
    append_string(out, start);
    // Each snapshot names the one before it as its parent, so the list forms a single chain; the
    // first has none.
    if (!parent.empty()) {
      out += ",\"parent\":";
      append_string(out, parent);
    }
    out += ",\"tree\":";
    append_string(out, hex_id());
    out += ",\"paths\":[";
    append_string(out, std::string("C:\\Users\\alice\\") + kFolders[below(count_of(kFolders))]);
    if (below(3) == 0) {
      out += ',';
      append_string(out, std::string("D:\\") + kFolders[below(count_of(kFolders))] + "\\" + kFolders[below(count_of(kFolders))]);
    }
    out += "],\"hostname\":";
    append_string(out, host);
    out += ",\"username\":";
    append_string(out, std::string(host) + "\\alice");
    out += ",\"tags\":[";
    if (unique_tags == 0) {
      size_t tags = below(3);
      for (size_t t = 0; t < tags; ++t) {
        if (t != 0) out += ',';
        append_string(out, kTags[below(count_of(kTags))]);
      }
    }
    for (size_t t = 0; t < unique_tags; ++t) {
      if (t != 0) out += ',';
      // Both numbers go into the tag, so snapshot 5 gets "job 5-0", "job 5-1" and so on, and none
      // repeats within the list.
      append_string(out, "job " + std::to_string(i) + "-" + std::to_string(t));
    }
    out += "],\"program_version\":\"restic 0.17.3\",\"summary\":{\"backup_start\":";
    append_string(out, start);
    out += ",\"backup_end\":";
    append_string(out, timestamp());
    const char* counters[] = {"files_new", "files_changed", "files_unmodified", "dirs_new", "dirs_changed",
                              "dirs_unmodified", "data_blobs", "tree_blobs", "data_added", "data_added_packed",
                              "total_files_processed", "total_bytes_processed"};
    for (const char* counter : counters) {
      out += ",\"";
      out += counter;
      out += "\":";
      // Counters of bytes are told by their names, "data_added" for one, and get a far wider range
      // than the counters of files and blobs.
      bool bytes = std::string_view(counter).find("added") != std::string_view::npos ||
                   std::string_view(counter).find("bytes") != std::string_view::npos;
      append_number(out, next() % (bytes ? 50000000000ull : 200000ull));
    }
    out += "},\"id\":";
    append_string(out, id);
    out += ",\"short_id\":";
    append_string(out, id.substr(0, 8));
    out += '}';
    parent = id;
  }
  out += "]\n";
  return out;
}

void ResticOutputGenerator::append_node(std::string& out, const std::string& parent, const std::string& name,
                                        bool folder) {
  std::string time = timestamp();
  out += "{\"name\":";
  append_string(out, name);
  out += folder ? ",\"type\":\"dir\",\"path\":" : ",\"type\":\"file\",\"path\":";
  // The top level is passed as an empty parent, which yields "/C".
  append_string(out, parent + "/" + name);
  out += ",\"uid\":0,\"gid\":0,";
  if (!folder) {
    out += "\"size\":";
    // About a quarter of the files draw from up to 5,000,000,000 bytes, so some sizes do not fit
    // in 32 bits; the rest stay below 100,000.
    append_number(out, below(4) == 0 ? next() % 5000000000ull : next() % 100000);
    out += ",\"mode\":438,\"permissions\":\"-rw-rw-rw-\"";
  } else {
    // The low nine bits of the mode agree with the permission text: 511 is octal 777 here, and the
    // 438 of files is octal 666.
    out += "\"mode\":2147484159,\"permissions\":\"drwxrwxrwx\"";
  }
  out += ",\"mtime\":";
  append_string(out, time);
  out += ",\"atime\":";
  append_string(out, time);
  out += ",\"ctime\":";
  append_string(out, time);
  out += ",\"inode\":";
  append_number(out, next() % 100000000000ull);
  out += ",\"message_type\":\"node\",\"struct_type\":\"node\"}\n";
}

// `nodes` counts the node lines only; the snapshot line comes on top, so the text has nodes + 1
// lines.
std::string ResticOutputGenerator::ls_json(size_t nodes) {
  std::string out;
  std::string id = hex_id();
  out += "{\"time\":";
  append_string(out, timestamp());
  out += ",\"tree\":";
  append_string(out, hex_id());
  out += ",\"paths\":[\"C:\\\\Users\\\\alice\"],\"hostname\":\"DESKTOP-7QK2M\",\"username\":\"DESKTOP-7QK2M\\\\alice\","
         "\"program_version\":\"restic 0.17.3\",\"id\":";
  append_string(out, id);
  out += ",\"short_id\":";
  append_string(out, id.substr(0, 8));
  out += ",\"message_type\":\"snapshot\",\"struct_type\":\"snapshot\"}\n";

  // Depth-first walk: each folder holds a few files and sub-folders, down to
  // about nine levels below C:\Users\alice.
  struct Folder {
    std::string path;
    // What is still to be written in this folder; both counts go down as the walk proceeds, and at
    // zero the folder is closed.
    size_t files_left;
    size_t folders_left;
  };
  std::vector<Folder> stack;
  size_t written = 0;
  for (const char* part : {"C", "Users", "alice"}) {
    // A request for fewer than three nodes ends within the fixed path.
    if (written == nodes) break;
    std::string parent = stack.empty() ? "" : stack.back().path;
    append_node(out, parent, part, true);
    ++written;
    stack.push_back({parent + "/" + part, 0, 0});
  }
  // This budget never runs out, so the home folder is never popped and the stack cannot become
  // empty in the loop below.
  if (written < nodes) stack.back().folders_left = SIZE_MAX;  // the home folder takes as many as needed
  size_t serial = 0;
  while (written < nodes) {
    // The reference is valid only until the stack grows; the push below is the last use in a
    // round.
    Folder& folder = stack.back();
    if (folder.files_left > 0) {
      --folder.files_left;
      // The serial number keeps file names from repeating; folder names get one only about half
      // the time, so a folder path can occur twice.
      std::string name = std::string(kStems[below(count_of(kStems))]) + " " + std::to_string(++serial) +
                         kExtensions[below(count_of(kExtensions))];
      append_node(out, folder.path, name, false);
      ++written;
    } else if (folder.folders_left > 0) {
      --folder.folders_left;
      std::string name = kFolders[below(count_of(kFolders))];
      if (below(2) == 0) name.append(" ").append(std::to_string(++serial));
      append_node(out, folder.path, name, true);
      ++written;
      // With 12 folders open, the three fixed ones included, the new folder gets files but no
      // sub-folders, which bounds the depth.
      bool deep = stack.size() >= 12;
      stack.push_back({folder.path + "/" + name, 1 + below(12), deep ? 0 : below(4)});
    } else {
      // Nothing is written in this round; the walk goes on with the remaining sub-folders of the
      // parent.
      stack.pop_back();
    }
  }
  return out;
}

// The views point into the caller's text, which must outlive them. A final line break adds no
// empty line: "a\nb\n" gives "a" and "b", while an empty line in the middle is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(0, end));
    // Steps over the line break as well, except at the end of a text that has none.
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return lines;
}

}  // namespace tarnwick::bench

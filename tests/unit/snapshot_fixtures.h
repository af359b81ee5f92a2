// Helpers shared by the snapshot tests: recorded restic output and small
// hand-made snapshot lists.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "snapshots/snapshot_list.h"

namespace tarnwick::testing {

inline std::string read_fixture(const char* name) {
  std::ifstream in(std::string(TARNWICK_FIXTURES) + "/snapshots/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline SnapshotListPtr parse_list(std::string_view json, const char* format = nullptr) {
  SnapshotList* list = nullptr;
  SnapshotParse status = parse_snapshot_list(json.data(), json.size(), format, &list);
  EXPECT_EQ(status, SnapshotParse::ok) << json;
  return SnapshotListPtr(list);
}

// One element of `restic snapshots --json`; `extra` is added as members.
inline std::string snapshot_json(std::string_view id, std::string_view time, std::string_view host,
                                 std::string_view extra = {}) {
  std::string json = "{\"time\":\"" + std::string(time) + "\",\"hostname\":\"" + std::string(host) + "\",\"id\":\"" +
                     std::string(id) + "\"";
  if (!extra.empty()) json += "," + std::string(extra);
  return json + "}";
}

// A 64-character id made from a short prefix, padded with a repeating digit.
inline std::string make_id(std::string_view prefix, char fill = '0') {
  std::string id(prefix);
  id.resize(64, fill);
  return id;
}

}  // namespace tarnwick::testing

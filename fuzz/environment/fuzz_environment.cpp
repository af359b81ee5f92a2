// The environment block: whatever the inherited block and the repository's
// entries hold, restic's own variables (but the cache folder and certificates)
// come only from the access record, inherited S3 ones pass only where no s3:
// location or S3 section needs them left out, an s3: location reads no key
// files of the user's profile unless its section names one, the block is well
// formed, and wiping zeroes all of it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "restic/command_line.h"
#include "support/text.h"

using namespace tarnwick;

namespace {

std::vector<std::u16string> entries(const char16_t* block) {
  std::vector<std::u16string> out;
  for (; *block; block += out.back().size() + 1) out.emplace_back(block);
  return out;
}

bool starts_with_any(const std::u16string& entry, std::initializer_list<std::u16string_view> prefixes) {
  for (auto p : prefixes)
    if (istarts_with(entry, p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  // ASCII keeps prefix matching meaningful; a '|' separates entries, '#' the two lists.
  std::u16string text;
  for (size_t i = 1; i < size; ++i) text += data[i] == '|' ? u'\0' : static_cast<char16_t>(data[i] & 0x7F);
  size_t split = text.find(u'#');
  std::u16string inherited = text.substr(0, split);
  std::u16string environment = split == std::u16string::npos ? u"" : text.substr(split + 1);
  // Lists end with an empty entry: cut at the first empty one.
  auto terminate = [](std::u16string& list) {
    size_t empty = list.find(std::u16string(2, u'\0'));
    if (!list.empty() && list[0] == 0) list.clear();
    if (empty != std::u16string::npos) list.resize(empty + 1);
    if (!list.empty() && list.back() != 0) list += u'\0';
  };
  terminate(inherited);
  terminate(environment);

  RepositoryAccess access;
  access.repository = flags & 1 ? (flags & 32 ? u"s3:host/bucket" : u"C:\\repo") : nullptr;
  access.password = flags & 2 ? u"pw" : nullptr;
  access.password_file = flags & 4 ? u"C:\\pw.txt" : nullptr;
  access.secret_access_key = flags & 8 ? u"key" : nullptr;
  access.environment = flags & 16 ? environment.c_str() : nullptr;

  EnvironmentBlock block;
  if (!build_restic_environment(access, inherited.c_str(), block)) abort();
  const char16_t* data_block = block.data();
  auto out = entries(data_block);
  if (block.length() == 0 || data_block[block.length() - 1] != 0) abort();
  size_t total = 1;
  for (const auto& e : out) total += e.size() + 1;
  if (total != block.length()) abort();

  const bool s3 = ((flags & 1) && (flags & 32)) || (access.environment && access.environment[0]) ||
                  access.secret_access_key;
  if (s3 != s3_filter_on(access)) abort();
  std::vector<std::u16string> inherited_entries = entries(inherited.c_str());
  size_t kept = 0;
  for (const auto& e : inherited_entries) {
    bool dropped = (starts_with_any(e, {u"RESTIC_"}) && !starts_with_any(e, {u"RESTIC_CACHE_DIR=", u"RESTIC_CACERT="})) ||
                   (s3 && starts_with_any(e, {u"AWS_", u"MINIO_"}));
    if (dropped) continue;
    if (kept >= out.size() || out[kept] != e) abort();  // kept in order, unchanged
    ++kept;
  }
  std::vector<std::u16string> added;
  if (access.repository) added.push_back(std::u16string(u"RESTIC_REPOSITORY=") + access.repository);
  if (access.password) added.push_back(u"RESTIC_PASSWORD=pw");
  if (access.password_file) added.push_back(u"RESTIC_PASSWORD_FILE=C:\\pw.txt");
  if (access.secret_access_key) added.push_back(u"AWS_SECRET_ACCESS_KEY=key");
  // An s3: location reads no key files of the user's profile unless its section names a profile.
  const bool s3_location = (flags & 1) && (flags & 32);
  bool names_profile = false;
  if (access.environment)
    for (const auto& e : entries(access.environment))
      names_profile = names_profile || starts_with_any(e, {u"AWS_PROFILE=", u"AWS_SHARED_CREDENTIALS_FILE="});
  if (s3_location && !names_profile) added.push_back(u"AWS_SHARED_CREDENTIALS_FILE=NUL");
  if (s3_location) added.push_back(u"MINIO_SHARED_CREDENTIALS_FILE=NUL");
  if (access.environment)
    for (const auto& e : entries(access.environment)) added.push_back(e);
  if (out.size() != kept + added.size()) abort();
  for (size_t i = 0; i < added.size(); ++i)
    if (out[kept + i] != added[i]) abort();

  size_t length = block.length();
  block.wipe();
  for (size_t i = 0; i < length; ++i)
    if (data_block[i] != 0) abort();
  return 0;
}

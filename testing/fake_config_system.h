// A ConfigSystem over in-memory files and variables, for the configuration tests.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>

#include "config/config_system.h"
#include "config/paths.h"

namespace tarnwick::testing {

class FakeConfigSystem : public ConfigSystem {
 public:
  std::map<std::u16string, std::string, std::less<>> files;
  std::set<std::u16string, std::less<>> directories;
  std::map<std::u16string, std::u16string, std::less<>> variables;
  std::u16string folder;            // the plug-in folder
  std::u16string current = u"C:\\Current";  // for full_path of relative names
  bool ansi_fails = false;

  void add_file(std::u16string path, std::string bytes = "x") { files[std::move(path)] = std::move(bytes); }

  bool is_file(std::u16string_view path) const noexcept override { return files.find(path) != files.end(); }
  std::optional<std::u16string> environment(const char16_t* name) const override {
    auto found = variables.find(std::u16string_view(name));
    if (found == variables.end() || found->second.empty()) return std::nullopt;
    return found->second;
  }
  std::optional<std::u16string> full_path(std::u16string_view path, size_t capacity) const override {
    std::u16string full = is_absolute_path(path) ? std::u16string(path) : current + u"\\" + std::u16string(path);
    if (full.size() >= capacity) return std::nullopt;
    return full;
  }
  std::optional<std::string> read_file(std::u16string_view path) const override {
    auto found = files.find(path);
    if (found == files.end() || found->second.size() > kMaxIniBytes) return std::nullopt;
    return found->second;
  }
  // Latin-1 stands in for the ANSI code page.
  std::optional<std::u16string> decode_ansi(std::string_view bytes) const override {
    if (ansi_fails) return std::nullopt;
    std::u16string text;
    for (char c : bytes) text.push_back(static_cast<unsigned char>(c));
    return text;
  }
  std::u16string_view plugin_folder() const noexcept override { return folder; }
};

}  // namespace tarnwick::testing

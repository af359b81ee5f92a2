#include "plugin/change_folder.h"

#include <vector>

#include "support/text.h"

namespace tarnwick {
namespace {

[[nodiscard]] bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view trim(std::u16string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Takes `word` and the blanks after it off the front of `text`; the word must
// end there, at a blank or at one of `also_ending` (which stays).
[[nodiscard]] bool take_word(std::u16string_view* text, std::u16string_view word, std::u16string_view also_ending = {}) {
  if (text->size() < word.size() || !iequals(text->substr(0, word.size()), word)) return false;
  std::u16string_view rest = text->substr(word.size());
  if (!rest.empty() && !is_blank(rest.front()) && also_ending.find(rest.front()) == std::u16string_view::npos)
    return false;
  *text = trim(rest);
  return true;
}

// Applies each component of `path` ("\" or "/" between them) to `components`.
void walk(std::u16string_view path, std::vector<std::u16string_view>* components) {
  while (!path.empty()) {
    size_t end = path.find_first_of(u"\\/");
    std::u16string_view part = path.substr(0, end);
    path = end == std::u16string_view::npos ? std::u16string_view() : path.substr(end + 1);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!components->empty()) components->pop_back();
      continue;
    }
    components->push_back(part);
  }
}

}  // namespace

ChangeFolder resolve_change_folder(std::u16string_view current, std::u16string_view verb, size_t capacity,
                                   std::u16string* target) {
  std::u16string_view rest = verb;
  // "cd.." and "cd\" work without a blank, as in cmd.exe.
  if (!take_word(&rest, u"quote") || !take_word(&rest, u"cd", u".\\/")) return ChangeFolder::not_cd;
  if (rest.size() >= 2 && rest.front() == u'"' && rest.back() == u'"') rest = trim(rest.substr(1, rest.size() - 2));

  std::vector<std::u16string_view> components;
  bool absolute = rest.empty() || rest.front() == u'\\' || rest.front() == u'/';
  if (!absolute) walk(current, &components);
  walk(rest, &components);

  std::u16string folder;
  for (std::u16string_view component : components) {
    folder += u'\\';
    folder += component;
  }
  if (folder.empty()) folder.push_back(u'\\');
  if (folder.size() + 1 > capacity) return ChangeFolder::too_long;
  *target = std::move(folder);
  return ChangeFolder::ok;
}

}  // namespace tarnwick

/*
 * Keeps name=value pairs in one string, each pair ended by a NUL, so a pointer into it works as a
 * C string. Lookups and the listing walk it from NUL to NUL; a NUL inside a name or value would
 * split the entry. Returned pointers and views are valid only until the list changes.
 */
#include "config/settings.h"
#include "support/text.h"

namespace tarnwick {

bool NameValueList::append(std::u16string_view name, std::u16string_view value) {
  // The entry, its "=" and NUL, and the list's final NUL must fit.
  if (entries_.size() + name.size() + value.size() + 3 > capacity_) return false;
  // Reserving first means the appends below cannot run out of memory and leave half an entry.
  entries_.reserve(entries_.size() + name.size() + value.size() + 2);
  entries_.append(name);
  entries_.push_back(u'=');
  entries_.append(value);
  entries_.push_back(u'\0');
  return true;
}

const char16_t* NameValueList::find(std::u16string_view name) const noexcept {
  std::u16string_view rest = entries_;
  while (!rest.empty()) {
    size_t end = rest.find(u'\0');
    std::u16string_view entry = rest.substr(0, end);
    // The "=" must follow directly, so "PATH" does not match "PATHEXT=x". Case is ignored, and the
    // first of several duplicates wins.
    if (entry.size() > name.size() && entry[name.size()] == u'=' && iequals(entry.substr(0, name.size()), name))
      return entry.data();
    rest.remove_prefix(end + 1);
  }
  return nullptr;
}

const char16_t* NameValueList::value(std::u16string_view name) const noexcept {
  const char16_t* entry = find(name);
  return entry ? entry + name.size() + 1 : nullptr;
}

std::vector<std::u16string_view> NameValueList::entries() const {
  std::vector<std::u16string_view> result;
  std::u16string_view rest = entries_;
  while (!rest.empty()) {
    size_t end = rest.find(u'\0');
    result.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return result;
}

const char16_t* list_value(const Repository& repository, std::u16string_view name) noexcept {
  return repository.environment.value(name);
}

}  // namespace tarnwick

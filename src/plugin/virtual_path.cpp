/*
 * Splits a path from the host into a repository alias and the rest below it, and matches aliases
 * and names in such paths. Parsing checks the form only; whether a repository with that alias is
 * configured is for find_repository to tell. The alias is copied, but `rest` points into the given
 * path, which must outlive the VirtualPath.
 */
#include "plugin/virtual_path.h"

#include "support/text.h"

namespace tarnwick {

// 2 + 1 + 6 + 1 units make 10; the terminator is not counted.
static_assert(sizeof(kForgetPrefix) / sizeof(char16_t) - 1 == kForgetPrefixUnits);

bool is_reserved_alias(std::u16string_view alias) {
  return istarts_with(alias, std::u16string_view(kForgetPrefix, kForgetPrefixUnits));
}

const Repository* find_repository(const Settings& settings, const char16_t* alias) {
  if (!alias || !alias[0]) return nullptr;
  for (const Repository& repository : settings.repositories)
    if (iequals(repository.alias, alias)) return &repository;
  return nullptr;
}

int parse_virtual_path(const char16_t* path, VirtualPath* out) {
  if (!out) return 0;
  out->kind = VirtualPath::Kind::invalid;
  out->alias[0] = 0;
  out->rest = u"";
  if (!path) return 0;

  const char16_t* p = path;
  while (*p == u'\\') ++p;
  if (!*p) {
    out->kind = VirtualPath::Kind::root;
    return 1;
  }
  const char16_t* alias = p;
  while (*p && *p != u'\\') ++p;
  size_t alias_length = static_cast<size_t>(p - alias);
  if (alias_length < 1 || alias_length > 259) return 0;

  // Ends on the last of a run of backslashes: for \a\\hosts the rest becomes \hosts.
  const char16_t* last_backslash = p;
  while (*p == u'\\') last_backslash = p++;
  if (!*p) {
    copy_truncated(out->alias, sizeof out->alias / sizeof(char16_t), {alias, alias_length});
    out->kind = VirtualPath::Kind::repository;
    return 1;
  }

  const char16_t* first = p;
  while (*p && *p != u'\\') ++p;
  std::u16string_view component(first, static_cast<size_t>(p - first));
  if (component.size() >= 260) return 0;
  if (iequals(component, u"snapshots.csv") || iequals(component, u"snapshots.json") ||
      iequals(component, u"repository_id.txt")) {
    while (*p == u'\\') ++p;
    if (*p) return 0;
  } else if (!iequals(component, u"hosts") && !iequals(component, u"ids") && !iequals(component, u"snapshots") &&
             !iequals(component, u"tags")) {
    return 0;
  }
  copy_truncated(out->alias, sizeof out->alias / sizeof(char16_t), {alias, alias_length});
  out->rest = last_backslash;
  out->kind = VirtualPath::Kind::repository;
  return 1;
}

// A path that ends in a backslash gives an empty view.
std::u16string_view last_component(std::u16string_view path) noexcept {
  size_t separator = path.find_last_of(u'\\');
  return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace tarnwick

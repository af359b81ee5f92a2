/*
 * Checks a name by string rules alone, without touching the disk.
 */
#include "plugin/local_name.h"

#include <string_view>

#include "support/text.h"

namespace tarnwick {

bool is_local_name_storable(const char16_t* local_name) {
  if (!local_name) return false;
  std::u16string_view name(local_name);
  size_t separator = name.find_last_of(u"\\/");
  if (separator != std::u16string_view::npos) name.remove_prefix(separator + 1);
  if (name.empty() || name.back() == u'.' || name.back() == u' ') return false;
  for (char16_t c : name)
    if (c < 32 || std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos) return false;
  // Device names stay reserved with an extension or with spaces before it: "NUL .txt" is cut to
  // "NUL " and then to "NUL", which the list refuses.
  std::u16string_view base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
    if (iequals(base, device)) return false;
  if (base.size() == 4 && (istarts_with(base, u"COM") || istarts_with(base, u"LPT"))) {
    char16_t digit = base[3];
    // Superscript one, two and three count as digits here; "COM10" has five characters and passes.
    if ((digit >= u'0' && digit <= u'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3) return false;
  }
  return true;
}

}  // namespace tarnwick

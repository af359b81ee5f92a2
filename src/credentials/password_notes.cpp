/*
 * Sorts UTF-16 units into classes with a range table and words a note on those found at the start,
 * at the end and inside a password. The note names kinds of characters, not the characters or
 * their positions.
 */
#include "credentials/password_notes.h"

#include "support/text.h"

namespace tarnwick {
namespace {

constexpr int kClassCount = 8;

// Both ends belong to the range.
struct UnitRange {
  char16_t first;
  char16_t last;
  int character_class;
};

// The ranges do not overlap, so the first match is the only one. The class is an index into
// kDescriptions and must stay below kClassCount.
constexpr UnitRange kRanges[] = {
    {0x0000, 0x0008, 4}, {0x0009, 0x0009, 2}, {0x000A, 0x000D, 3}, {0x000E, 0x001F, 4}, {0x0020, 0x0020, 1},
    {0x007F, 0x0084, 4}, {0x0085, 0x0085, 3}, {0x0086, 0x009F, 4}, {0x00A0, 0x00A0, 5}, {0x00AD, 0x00AD, 7},
    {0x1680, 0x1680, 6}, {0x180E, 0x180E, 7}, {0x2000, 0x2006, 6}, {0x2007, 0x2007, 5}, {0x2008, 0x200A, 6},
    {0x200B, 0x200F, 7}, {0x2028, 0x2029, 3}, {0x202A, 0x202E, 7}, {0x202F, 0x202F, 5}, {0x205F, 0x205F, 6},
    {0x2060, 0x2064, 7}, {0x3000, 0x3000, 6}, {0xFEFF, 0xFEFF, 7},
};

constexpr const char16_t* kDescriptions[kClassCount] = {
    u"",
    u"a space",
    u"a tab",
    u"a line break",
    u"a control character",
    u"a non-breaking space",
    u"an unusual space character",
    u"an invisible character (such as a zero-width space)",
};

// `length` is both the write position and the sign that a separator is needed. A piece is skipped
// when only the terminator would fit.
void add_piece(char16_t* out, size_t capacity, size_t& length, const char16_t* verb, int character_class) {
  if (character_class == 0 || length + 1 >= capacity) return;
  length += format_to(out + length, capacity - length, u"%ls%ls %ls", length ? u"; " : u"", verb,
                      kDescriptions[character_class]);
}

}  // namespace

int classify_character(char16_t unit) noexcept {
  for (const UnitRange& range : kRanges)
    if (unit >= range.first && unit <= range.last) return range.character_class;
  return 0;
}

const char16_t* character_class_description(int character_class) noexcept {
  return character_class > 0 && character_class < kClassCount ? kDescriptions[character_class] : u"";
}

bool describe_password(const char16_t* password, char16_t* out, size_t capacity) noexcept {
  if (!out || capacity == 0) return false;
  out[0] = 0;
  size_t count = u16_length(password);
  if (count == 0) return false;
  size_t length = 0;
  int first = classify_character(password[0]);
  // A single unit counts as the start only, so one space gives "starts with a space" and no
  // ending.
  int last = count >= 2 ? classify_character(password[count - 1]) : 0;
  add_piece(out, capacity, length, u"starts with", first);
  add_piece(out, capacity, length, u"ends with", last);
  // Collected by class, so repeats are told once. A class already named for the start or end is
  // left out: tab, a, tab, b gives just "starts with a tab".
  bool inside[kClassCount] = {};
  for (size_t i = 1; i + 1 < count; ++i) inside[classify_character(password[i])] = true;
  // The plain space inside a password is ordinary; it is never reported as contained.
  for (int c = 2; c < kClassCount; ++c)
    if (inside[c] && c != first && c != last) add_piece(out, capacity, length, u"contains", c);
  return length != 0;
}

}  // namespace tarnwick

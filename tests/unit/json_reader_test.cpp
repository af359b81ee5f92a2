/*
 * Checks the JSON reader from its text input down to the arena that holds its trees. Most reader
 * tests parse an exactly sized copy of the input and then walk the tree through first_child and
 * next_sibling, or look values up with json_member, json_string and json_uint64. A failed parse is
 * a null document. The arena tests call json_arena_allocate and json_arena_release directly, and
 * further tests cover freed blocks that are reused, also by two threads at once. Values belong to
 * their document, so they may be read only until it is freed.
 */
#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/json_arena.h"
#include "support/timestamp.h"

namespace tarnwick {
namespace {

// Parses a copy of `input` held in a heap buffer of exactly its size, so
// AddressSanitizer reports any read past the given length.
JsonDocumentPtr parse_exact(std::string_view input) {
  // For empty input this is still a valid non-null pointer, so the parser sees length 0 and not a
  // null argument.
  std::unique_ptr<char[]> buffer(new char[input.size()]);
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!input.empty()) std::memcpy(buffer.get(), input.data(), input.size());
  // The buffer is freed on return while the document lives on, so a tree that pointed into its
  // input would be caught as well.
  return json_parse_owned(buffer.get(), input.size());
}

void describe_text(const char* text, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* c = text; *c != '\0'; ++c) {
    // A plain char may be signed, and a negative value would index outside kHex. As unsigned, 0xC3
    // gives 'C' from its high half (12) and '3' from its low half.
    auto byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += *c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

// A compact rendering of a tree: numbers as #text, strings quoted with
// non-printable bytes as \xNN, members as name:value.
void describe(const JsonValue* value, std::string& out) {
  // Calls itself for the children of a container; the parser's limit of 64 levels also bounds this
  // recursion.
  switch (value->kind) {
    case JsonKind::null: out += "null"; break;
    case JsonKind::false_value: out += "false"; break;
    case JsonKind::true_value: out += "true"; break;
    case JsonKind::number:
      out += '#';
      out += value->text;
      break;
    case JsonKind::string:
      out += '"';
      describe_text(value->text, out);
      out += '"';
      break;
    case JsonKind::array:
    case JsonKind::object: {
      bool object = value->kind == JsonKind::object;
      out += object ? '{' : '[';
      // Follows the sibling chain, so the rendering shows the stored order, and duplicate members
      // appear as often as they are stored.
      for (const JsonValue* child = value->first_child; child != nullptr; child = child->next_sibling) {
        if (child != value->first_child) out += ',';
        if (object) {
          describe_text(child->name, out);
          out += ':';
        } else {
          // An item of an array has no name at all, which differs from a member whose name is the
          // empty string.
          EXPECT_EQ(child->name, nullptr);
        }
        describe(child, out);
      }
      out += object ? '}' : ']';
      break;
    }
  }
}

// Repeats the whole opening and closing pieces: depth 2 with "[", "1" and "]" gives "[[1]]". A
// closing piece for a mixed pair must close the inner container first, as "}]" does for "[{".
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// An empty rendering can stand for failure because no tree renders as nothing; even an empty array
// gives "[]".
struct ParseCase {
  const char* label;
  std::string input;
  std::string expected;  // rendering of the tree; empty when the parse must fail
};

// Inputs that hold a NUL are built with an explicit length, since a literal alone would end there.
// The pair D83D DE00 combines to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, written as F0 9F 98 80.
// A surrogate without its partner becomes U+FFFD (EF BF BD), and the text after it is read
// normally, so a second high surrogate can still pair up. Malformed hex digits fail the parse
// instead. Raw bytes from 0x80 up pass unchecked, even FF, which is never valid UTF-8.
const ParseCase kParseCases[] = {
    // Documents and white space.
    {"empty input", "", ""},
    {"only white space", " \t\r\n", ""},
    {"empty array", "[]", "[]"},
    {"empty object", " { \n} ", "{}"},
    {"white space everywhere", " [ 1 , { \"a\" : 2 } ]\r\n", "[#1,{a:#2}]"},
    {"form feed is not white space", "\f1", ""},
    {"second value", "1 2", ""},
    {"garbage after value", "{} x", ""},
    {"NUL after value", std::string("1\0", 2), ""},
    {"root scalar", "\"x\"", "\"x\""},
    // Containers.
    {"comma before closing bracket", "[1,]", ""},
    {"comma before closing brace", "{\"a\":1,}", ""},
    {"leading comma", "[,1]", ""},
    {"missing comma", "[1 2]", ""},
    {"unclosed array", "[1", ""},
    {"unclosed after comma", "[1,", ""},
    {"unclosed object", "{\"a\":1", ""},
    {"mismatched bracket", "[1}", ""},
    {"member without colon", "{\"a\" 1}", ""},
    {"member without value", "{\"a\":}", ""},
    {"unquoted member name", "{a:1}", ""},
    {"name cut at end", "{\"a", ""},
    {"items in document order", "[[1,2],{\"b\":[],\"a\":{}},null]", "[[#1,#2],{b:[],a:{}},null]"},
    {"duplicate member names kept", "{\"a\":1,\"a\":2}", "{a:#1,a:#2}"},
    {"names repeated across objects", "[{\"id\":1,\"di\":2},{\"di\":3,\"id\":4,\"\":5},{\"\\u0069d\":6,\"i\":7}]",
     "[{id:#1,di:#2},{di:#3,id:#4,:#5},{id:#6,i:#7}]"},
    // Numbers.
    {"leading zero", "01", ""},
    {"leading zero in array", "[01]", ""},
    {"minus zero", "-0", "#-0"},
    {"exponent with sign", "1.5e+3", "#1.5e+3"},
    {"capital exponent", "0E0", "#0E0"},
    {"everything", "-12.034E-07", "#-12.034E-07"},
    {"lone minus", "-", ""},
    {"minus letter", "-a", ""},
    {"plus sign", "+1", ""},
    {"dot first", ".5", ""},
    {"dot without digits", "1.", ""},
    {"dot then exponent", "1.e5", ""},
    {"exponent without digits", "1e", ""},
    {"exponent sign without digits", "1e+", ""},
    {"huge number kept as text", "123456789012345678901234567890", "#123456789012345678901234567890"},
    // Literals.
    {"literals", "[true,false,null]", "[true,false,null]"},
    {"true then white space", "true ", "true"},
    {"true then a letter", "truex", ""},
    {"true then a letter in array", "[truex]", ""},
    {"short literal", "nul", ""},
    {"short literal in array", "[tru", ""},
    {"capital literal", "True", ""},
    // Strings.
    {"raw tab", "\"a\tb\"", ""},
    {"raw tab after escape", "\"\\n\tb\"", ""},
    {"raw NUL", std::string("\"a\0b\"", 5), ""},
    {"raw control after 8 plain bytes", "\"abcdefghij\x01\"", ""},
    {"escaped tab", "\"a\\tb\"", "\"a\\x09b\""},
    {"every short escape", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\"\\x5C/\\x08\\x0C\\x0A\\x0D\\x09\""},
    {"unknown escape", "\"\\x41\"", ""},
    {"escaped quote only", "\"abc\\\"", ""},
    {"backslash at end", "\"abc\\", ""},
    {"unterminated", "\"abcdefghijklmnop", ""},
    {"quote after 8 bytes", "\"01234567\"", "\"01234567\""},
    {"escape after 16 bytes", "\"0123456789abcdef\\n\"", "\"0123456789abcdef\\x0A\""},
    {"bytes from 0x80 unchanged", "\"\xC3\xA9\xFF\"", "\"\\xC3\\xA9\\xFF\""},
    {"u escape two bytes", "\"\\u00e9\"", "\"\\xC3\\xA9\""},
    {"u escape capital hex", "\"\\u00E9\\u20AC\"", "\"\\xC3\\xA9\\xE2\\x82\\xAC\""},
    {"u escape ASCII", "\"\\u0041\"", "\"A\""},
    {"surrogate pair", "\"\\uD83D\\uDE00\"", "\"\\xF0\\x9F\\x98\\x80\""},
    {"lone high surrogate", "\"\\uD800\"", "\"\\xEF\\xBF\\xBD\""},
    {"lone low surrogate", "\"\\uDC00x\"", "\"\\xEF\\xBF\\xBDx\""},
    {"high surrogate then text", "\"\\uD800ab\"", "\"\\xEF\\xBF\\xBDab\""},
    {"high surrogate then other escape", "\"\\uD800\\u0041\"", "\"\\xEF\\xBF\\xBDA\""},
    {"two high surrogates then low", "\"\\uD800\\uD83D\\uDE00\"", "\"\\xEF\\xBF\\xBD\\xF0\\x9F\\x98\\x80\""},
    {"high surrogate then bad hex", "\"\\uD800\\u00G1\"", ""},
    {"high surrogate then short escape", "\"\\uD800\\n\"", "\"\\xEF\\xBF\\xBD\\x0A\""},
    {"code point zero", "\"\\u0000\"", ""},
    {"short u escape", "\"\\u12\"", ""},
    {"u escape cut at end", "\"\\u12", ""},
    {"bad hex digit", "\"\\u00g9\"", ""},
    {"member name decoded", "{\"\\u00e9t\\u00e9\":true}", "{\\xC3\\xA9t\\xC3\\xA9:true}"},
};

TEST(JsonReader, ParsesOrRejectsEachCase) {
  for (const ParseCase& row : kParseCases) {
    SCOPED_TRACE(row.label);
    JsonDocumentPtr document = parse_exact(row.input);
    if (row.expected.empty()) {
      EXPECT_EQ(document, nullptr);
      continue;
    }
    ASSERT_NE(document, nullptr);
    const JsonValue* root = json_root(document.get());
    ASSERT_NE(root, nullptr);
    // The root belongs to no object, so like an array item it carries no name.
    EXPECT_EQ(root->name, nullptr);
    std::string rendering;
    describe(root, rendering);
    EXPECT_EQ(rendering, row.expected);
  }
}

TEST(JsonReader, NestingStopsAt64ForArraysAndObjects) {
  // Arrays and objects count towards the same depth: 64 levels parse and the 65th is refused.
  EXPECT_NE(parse_exact(nested(64, "[", "", "]")), nullptr);
  EXPECT_EQ(parse_exact(nested(65, "[", "", "]")), nullptr);
  EXPECT_NE(parse_exact(nested(64, "{\"a\":", "1", "}")), nullptr);
  EXPECT_EQ(parse_exact(nested(65, "{\"a\":", "1", "}")), nullptr);
  // Mixed, and the depth falls again when a container closes.
  EXPECT_NE(parse_exact(nested(32, "[{\"a\":", "1", "}]")), nullptr);
  // 32 pairs already make 64 levels. The number 1 inside them adds none, but the empty array is
  // level 65.
  EXPECT_EQ(parse_exact(nested(32, "[{\"a\":", "[]", "}]")), nullptr);
  // The outer array plus 63 inner ones reach level 64 twice. If closing a container did not lower
  // the depth, the second branch would go over the limit at once.
  std::string siblings = "[" + nested(63, "[", "", "]") + "," + nested(63, "[", "", "]") + "]";
  EXPECT_NE(parse_exact(siblings), nullptr);
  // Far deeper input fails without running out of stack.
  EXPECT_EQ(parse_exact(nested(100000, "[", "", "]")), nullptr);
}

TEST(JsonReader, RejectsNoInput) {
  // A null pointer is refused even with a length, and the next line refuses a valid pointer with
  // length 0.
  EXPECT_EQ(json_parse(nullptr, 5), nullptr);
  EXPECT_EQ(json_parse("[]", 0), nullptr);
  // The given length counts, not a terminator: "[]" cut to "[" fails.
  EXPECT_EQ(json_parse("[]", 1), nullptr);
}

TEST(JsonReader, MemberLookup) {
  // Holds "id" twice, another spelling "Id" and an "id" in a nested object. Lookup must return the
  // first exact match on its own level, so "second" and "inner" are not found through the root.
  JsonDocumentPtr document = parse_exact(R"({"id":"first","Id":"case","id":"second","n":7,"o":{"id":"inner"}})");
  ASSERT_NE(document, nullptr);
  const JsonValue* root = json_root(document.get());
  EXPECT_STREQ(json_string(json_member(root, "id")), "first");
  EXPECT_STREQ(json_string(json_member(root, "Id")), "case");
  EXPECT_STREQ(json_member(root, "id")->name, "id");
  EXPECT_EQ(json_member(root, "ID"), nullptr);
  // A name that is merely the beginning of a member's name must not match.
  EXPECT_EQ(json_member(root, "i"), nullptr);
  EXPECT_EQ(json_member(root, "missing"), nullptr);
  EXPECT_EQ(json_member(root, nullptr), nullptr);
  // A null value gives null instead of failing, so lookups can be nested as in the next line
  // without a check in between.
  EXPECT_EQ(json_member(nullptr, "id"), nullptr);
  EXPECT_STREQ(json_string(json_member(json_member(root, "o"), "id")), "inner");
  // Only objects have members; an array of strings does not.
  JsonDocumentPtr array = parse_exact(R"(["id"])");
  EXPECT_EQ(json_member(json_root(array.get()), "id"), nullptr);
  // Strings only: a number's text is not a string.
  EXPECT_EQ(json_string(json_member(root, "n")), nullptr);
  EXPECT_EQ(json_string(root), nullptr);
  EXPECT_EQ(json_string(nullptr), nullptr);
  EXPECT_EQ(json_root(nullptr), nullptr);
}

TEST(JsonReader, Uint64AcceptsOnlyPlainDigitsThatFit) {
  struct Case {
    const char* json;
    bool accepted;
    uint64_t value;
  };
  // The largest value ends in 615. The one ending in 616 exceeds it only with its last digit,
  // while the one ending in 620 is too big as soon as its first 19 digits are multiplied by 10.
  // With wrapping arithmetic that one would come out as the harmless-looking 4. "-0" and "1.0" are
  // valid JSON numbers but not plain digits.
  const Case cases[] = {
      {"0", true, 0},
      {"1234", true, 1234},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"18446744073709551620", false, 0},
      {"99999999999999999999", false, 0},
      {"184467440737095516150", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.json);
    JsonDocumentPtr document = parse_exact(row.json);
    ASSERT_NE(document, nullptr);
    // None of the cases has the value 42, so any store by a refused call is noticed.
    uint64_t out = 42;
    EXPECT_EQ(json_uint64(json_root(document.get()), &out), row.accepted);
    EXPECT_EQ(out, row.accepted ? row.value : 42u);  // nothing stored when refused
  }
  uint64_t out = 0;
  EXPECT_FALSE(json_uint64(nullptr, &out));
}

// Has no expectation of its own; the test passes if the call returns.
TEST(JsonReader, FreeAcceptsNone) { json_free(nullptr); }

TEST(JsonReader, LargeDocumentSpansBlocks) {
  // Many values and one string larger than a block: the arena chains blocks
  // and every value stays readable until the document is freed.
  std::string big(200000, 'x');
  std::string input = "[\"" + big + "\"";
  // Numbers each object by its position, so a lost, repeated or misplaced item shows as a wrong
  // value of n.
  for (int i = 0; i < 20000; ++i) input += ",{\"n\":" + std::to_string(i) + "}";
  input += "]";
  JsonDocumentPtr document = parse_exact(input);
  ASSERT_NE(document, nullptr);
  const JsonValue* item = json_root(document.get())->first_child;
  // Compares all 200000 characters, after the 20000 objects behind the string have been parsed.
  EXPECT_EQ(json_string(item), big);
  uint64_t expected = 0;
  // Starts behind the string, so the first object is compared with 0. The count after the loop
  // catches a chain that ends too early.
  for (item = item->next_sibling; item != nullptr; item = item->next_sibling, ++expected) {
    uint64_t n = 0;
    ASSERT_TRUE(json_uint64(json_member(item, "n"), &n));
    ASSERT_EQ(n, expected);
  }
  EXPECT_EQ(expected, 20000u);
}

TEST(JsonReader, ManyDistinctNamesKeepTheirValues) {
  // More names than the reader remembers for sharing, in two orders: every
  // member must still carry its own name.
  std::string input = "[{";
  // Every member's value is the number in its name, k17 being 17, so a name attached to the wrong
  // member is found out by its value. The second object lists the same names backwards.
  for (int i = 0; i < 300; ++i) input += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  input += "},{";
  for (int i = 299; i >= 0; --i) input += (i != 299 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  input += "}]";
  JsonDocumentPtr document = parse_exact(input);
  ASSERT_NE(document, nullptr);
  // Looks up all 300 names in both objects, independent of the order in which they were written.
  for (const JsonValue* object = json_root(document.get())->first_child; object; object = object->next_sibling) {
    for (int i = 0; i < 300; ++i) {
      std::string name = "k" + std::to_string(i);
      uint64_t n = 0;
      ASSERT_TRUE(json_uint64(json_member(object, name.c_str()), &n)) << name;
      ASSERT_EQ(n, static_cast<uint64_t>(i));
    }
  }
}

TEST(JsonArena, RoundsRequestsAndChainsBlocks) {
  JsonArena arena;
  // Cast to char pointers so that subtracting them gives distances in bytes.
  auto* a = static_cast<char*>(json_arena_allocate(&arena, 0));
  auto* b = static_cast<char*>(json_arena_allocate(&arena, 1));
  auto* c = static_cast<char*>(json_arena_allocate(&arena, 17));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b - a, 16);  // 0 takes 16
  EXPECT_EQ(c - b, 16);  // 1 rounds to 16
  // The three requests take 16, 16 and 32 bytes, since 17 rounds up to 32.
  EXPECT_EQ(arena.newest->used, 64u);
  EXPECT_EQ(arena.newest->capacity, kJsonArenaBlockSize);
  JsonArenaBlock* first = arena.newest;

  // What does not fit starts a new block; the old rest is not used again.
  ASSERT_NE(json_arena_allocate(&arena, kJsonArenaBlockSize - 64), nullptr);
  // The request took exactly the bytes left after the first 64, so the block is now full and even
  // one more byte needs a new one.
  EXPECT_EQ(arena.newest, first);
  ASSERT_NE(json_arena_allocate(&arena, 1), nullptr);
  EXPECT_NE(arena.newest, first);
  EXPECT_EQ(arena.newest->previous, first);
  JsonArenaBlock* second = arena.newest;
  // The second block already has 16 bytes in use, so a request for a full block goes to a third
  // one, still of the regular size.
  ASSERT_NE(json_arena_allocate(&arena, kJsonArenaBlockSize), nullptr);
  EXPECT_EQ(arena.newest->capacity, kJsonArenaBlockSize);
  EXPECT_EQ(arena.newest->previous, second);

  // A larger request gets a block of exactly its rounded size.
  auto* large = static_cast<char*>(json_arena_allocate(&arena, kJsonArenaBlockSize + 1));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(arena.newest->capacity, kJsonArenaBlockSize + 16);
  // Writes every requested byte, so a block that is smaller than its stated capacity shows as a
  // memory error.
  std::memset(large, 0xAB, kJsonArenaBlockSize + 1);
  json_arena_release(&arena);
  // Release also clears the arena's pointer, so it no longer refers to blocks it has given up.
  EXPECT_EQ(arena.newest, nullptr);
}

TEST(JsonArena, OverflowingRequestFailsCleanly) {
  JsonArena arena;
  ASSERT_NE(json_arena_allocate(&arena, 8), nullptr);
  // Remembered to show that a failed request changes nothing in the arena.
  JsonArenaBlock* block = arena.newest;
  // Rounding would overflow, or the block with its header would.
  for (size_t size : {SIZE_MAX, SIZE_MAX - 14, SIZE_MAX - 15, SIZE_MAX - 20, SIZE_MAX - kJsonArenaHeaderSize + 1}) {
    // SIZE_MAX and SIZE_MAX - 14 wrap when rounded up to a multiple of 16. SIZE_MAX - 15 is
    // already such a multiple and SIZE_MAX - 20 rounds up to it, so these two overflow only when
    // the header is added. The last size plus the header gives exactly 0 after wrapping.
    SCOPED_TRACE(size);
    EXPECT_EQ(json_arena_allocate(&arena, size), nullptr);
    EXPECT_EQ(arena.newest, block);
    // Still the 16 bytes of the first request, which asked for 8.
    EXPECT_EQ(block->used, 16u);
  }
  EXPECT_NE(json_arena_allocate(&arena, 8), nullptr);  // still usable
  json_arena_release(&arena);
}

// Freed blocks serve the next documents, on any thread: a block handed to
// two documents at once, or handed out with stale bookkeeping, shows as a
// document whose strings are not its own.
TEST(JsonArena, ReusedBlocksStayPrivateToTheirDocument) {
  constexpr int kThreads = 2;
  constexpr int kStrings = 100;  // one block each: the blocks change hands often
  // Each thread parses, checks and frees its own documents and reports through its flag; the
  // expectations run on the main thread after the join.
  auto work = [kStrings](int thread, bool* ok) {
    for (int round = 0; round < 400 && *ok; ++round) {
      // Thread and round are part of every string, as in "t1r399-7", so text left from an earlier
      // document or written by the other thread cannot match.
      std::string prefix = "t" + std::to_string(thread) + "r" + std::to_string(round) + "-";
      std::string input = "[";
      for (int i = 0; i < kStrings; ++i) input += (i > 0 ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
      input += "]";
      JsonDocumentPtr document = json_parse_owned(input.data(), input.size());
      if (document == nullptr) {
        *ok = false;
        return;
      }
      int i = 0;
      for (const JsonValue* e = json_root(document.get())->first_child; e != nullptr; e = e->next_sibling, ++i) {
        if (prefix + std::to_string(i) != json_string(e)) *ok = false;
      }
      // Catches a list that is too short or too long even though the strings seen so far matched.
      if (i != kStrings) *ok = false;
    }
  };
  // One flag for each thread: separate array elements can be written at the same time without a
  // lock, and they are read only after both threads are joined.
  bool ok[kThreads] = {true, true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t, &ok[t]);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is poisoned: reading a value after its document was freed is
// still reported, although the memory is not given back.
TEST(JsonArenaDeathTest, ValueReadAfterFreeIsReported) {
  // This style runs the test binary anew for the child process instead of continuing from a bare
  // fork, which matters when a process has used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        JsonDocument* document = json_parse("[\"kept\"]", 8);
        const char* text = json_string(json_root(document)->first_child);
        json_free(document);
        std::printf("%c", *static_cast<const volatile char*>(text));
      },
      "use-after-poison");
}
#endif

// Takes a path below the fixture folder. A file that cannot be opened gives an empty string, which
// is why the caller checks for text before it parses.
std::string read_fixture(const char* name) {
  std::ifstream file(std::string(TARNWICK_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Real `restic snapshots --json` output: every snapshot has an id and a time
// that the time-stamp reader accepts, and non-ASCII paths arrive decoded.
TEST(JsonReader, ReadsRealSnapshotList) {
  std::string text = read_fixture("json/snapshots.json");
  ASSERT_FALSE(text.empty());
  JsonDocumentPtr document = parse_exact(text);
  ASSERT_NE(document, nullptr);
  const JsonValue* root = json_root(document.get());
  ASSERT_EQ(root->kind, JsonKind::array);
  int snapshots = 0;
  bool non_ascii_path = false;
  for (const JsonValue* snapshot = root->first_child; snapshot != nullptr; snapshot = snapshot->next_sibling) {
    ++snapshots;
    const char* id = json_string(json_member(snapshot, "id"));
    ASSERT_NE(id, nullptr);
    // A full restic id is a SHA-256 hash in hex: 32 bytes as 64 digits.
    EXPECT_EQ(std::strlen(id), 64u);
    Timestamp time;
    EXPECT_TRUE(parse_timestamp(json_string(json_member(snapshot, "time")), &time));
    const JsonValue* paths = json_member(snapshot, "paths");
    // Needed before the loop below, which reads first_child through this pointer.
    ASSERT_NE(paths, nullptr);
    for (const JsonValue* path = paths->first_child; path != nullptr; path = path->next_sibling) {
      // C3 A9 is é in UTF-8. One path with it is enough, so the flag is set and never cleared.
      if (std::string_view(json_string(path)).find("\xC3\xA9") != std::string_view::npos) non_ascii_path = true;
    }
  }
  EXPECT_EQ(snapshots, 2);
  EXPECT_TRUE(non_ascii_path);
}

}  // namespace
}  // namespace tarnwick

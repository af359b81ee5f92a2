/*
 * Checks the CSV summary of a snapshot list, first field by field through write_csv_field and then
 * as a whole file through make_snapshots_csv. The whole-file tests parse JSON into a list, pass it
 * to csv_of and compare the bytes, byte order mark and CRLF row ends included. Rows have an order
 * of their own, by host, paths and time, which differs from the time order of the list.
 */
#include "snapshots/summary_files.h"

#include <gtest/gtest.h>

#include <string>

#include "snapshot_fixtures.h"

namespace tarnwick {
namespace {

using testing::make_id;
using testing::parse_list;
using testing::read_fixture;
using testing::snapshot_json;

// Uses EXPECT_TRUE because the fatal ASSERT macros work only in functions that return void. On
// failure it therefore has to return something, an empty string. The text is copied by its
// reported length.
std::string csv_of(const SnapshotList* list, char separator) {
  size_t length = 0;
  UniqueText text = make_snapshots_csv(list, separator, &length);
  EXPECT_TRUE(text);
  return text ? std::string(text.get(), length) : std::string();
}

const std::string kHeader = "\xEF\xBB\xBFshort ID,host,paths,size,timestamp,tags,full ID\r\n";

// Two rules work together. An apostrophe goes before =, +, -, @, tab or carriage return at the
// start of a field, and also after a comma, semicolon, bar, line break or quote, since a
// spreadsheet could take what follows as a formula. This holds whichever separator is in use:
// "x,=y" gets one under ';' too. Quotes surround a field only if it holds the separator, a quote
// or a line break. The hyphen in a-b follows a letter and stays as it is.
TEST(SummaryCsv, WritesFields) {
  struct Case {
    const char* field;
    char separator;
    const char* written;
  } cases[] = {
      {"", ',', ""},
      {"plain", ',', "plain"},
      {"=1+2", ',', "'=1+2"},
      {"+1", ',', "'+1"},
      {"-", ',', "'-"},
      {"@SUM(A1)", ',', "'@SUM(A1)"},
      {"\tx", ',', "'\tx"},
      {"a=b-c+d@e", ',', "a=b-c+d@e"},
      {"x,=y", ';', "x,'=y"},
      {"x,=y", ',', "\"x,'=y\""},
      {"a|-b", ',', "a|'-b"},
      {"a;+b", ',', "a;'+b"},
      {"=cmd\n-x\na-b", ',', "\"'=cmd\n'-x\na-b\""},
      {"a\r=b", ',', "\"a\r'=b\""},
      {"a\r\rb", ',', "\"a\r'\rb\""},
      {"\"=x\"", ',', "\"\"\"'=x\"\"\""},
      {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
      {"/data;x", ';', "\"/data;x\""},
      {"/data;x", ',', "/data;x"},
      {"a\tb", '\t', "\"a\tb\""},
  };
  for (const Case& c : cases) {
    TextBuffer text;
    write_csv_field(text, c.field, c.separator);
    EXPECT_EQ(std::string(text.data(), text.length()), c.written) << c.field;
  }
}

TEST(SummaryCsv, WholeFileByteForByte) {
  // 1111 and 3333 are the same instant, 09:00Z, and 4444 is the oldest, so the rows cannot simply
  // follow the list. The sizes cover three cases: no summary leaves the cell empty, an empty
  // summary gives 0 B, and 1088 / 1024 = 1.0625 is written as 1.062 KiB.
  const std::string json =
      "[" +
      snapshot_json(make_id("11111111", '1'), "2024-03-01T10:00:00+01:00", "b",
                    "\"paths\":[\"/data;x\"],\"tags\":[\"=cmd\",\"-x\",\"a-b\"],\"summary\":{\"total_bytes_processed\":4}") +
      "," + snapshot_json(make_id("22222222", '2'), "2024-03-02T00:00:00Z", "A", "\"paths\":[\"/a\",\"/b\"]") + "," +
      snapshot_json(make_id("33333333", '3'), "2024-03-01T09:00:00Z", "A",
                    "\"paths\":[\"/a\",\"/b\"],\"tags\":[],\"summary\":{\"total_bytes_processed\":1088}") +
      "," + snapshot_json(make_id("44444444", '4'), "2024-01-01T00:00:00Z", "my \\\"host\\\"",
                          "\"paths\":[\"/z\"],\"summary\":{}") +
      "]";
  SnapshotListPtr list = parse_list(json);
  ASSERT_EQ(list->count, 4u);
  // Hosts ignore case (A before b), equal hosts and paths go by time, the
  // time is written as restic wrote it without its zone.
  const std::string expected = kHeader +
                               "33333333,A,\"/a\n/b\",1.062 KiB,2024-03-01 09:00:00,," + make_id("33333333", '3') +
                               "\r\n"
                               "22222222,A,\"/a\n/b\",,2024-03-02 00:00:00,," + make_id("22222222", '2') +
                               "\r\n"
                               "11111111,b,/data;x,4 B,2024-03-01 10:00:00,\"'=cmd\n'-x\na-b\"," +
                               make_id("11111111", '1') +
                               "\r\n"
                               "44444444,\"my \"\"host\"\"\",/z,0 B,2024-01-01 00:00:00,," + make_id("44444444", '4') +
                               "\r\n";
  EXPECT_EQ(csv_of(list.get(), ','), expected);

  std::string semicolon = csv_of(list.get(), ';');
  EXPECT_NE(semicolon.find("\xEF\xBB\xBFshort ID;host;paths;size;timestamp;tags;full ID\r\n"), std::string::npos);
  // With ';' as separator the path /data;x needs quotes, which it did without above.
  EXPECT_NE(semicolon.find("11111111;b;\"/data;x\";4 B;"), std::string::npos);
}

TEST(SummaryCsv, EmptyListAndUnusableSeparators) {
  SnapshotListPtr empty = parse_list("[]");
  EXPECT_EQ(csv_of(empty.get(), ','), kHeader);
  // These characters already have a meaning in the file or end a string, so they are refused. The
  // length starts at 7 to show that a refusal sets it to 0.
  for (char separator : {'\0', '\n', '\r', '"'}) {
    size_t length = 7;
    EXPECT_FALSE(make_snapshots_csv(empty.get(), separator, &length)) << int(separator);
    EXPECT_EQ(length, 0u);
  }
  EXPECT_FALSE(make_snapshots_csv(nullptr, ',', nullptr));
}

TEST(SummaryCsv, RecordedRepository) {
  SnapshotListPtr list = parse_list(read_fixture("real_snapshots.json"));
  std::string csv = csv_of(list.get(), ',');
  size_t lines = 0;
  for (char c : csv) lines += c == '\n';
  EXPECT_EQ(csv.substr(0, kHeader.size()), kHeader);
  EXPECT_NE(csv.find("\r\n4c910f19,alpha,\"/tmp/views-data/docs\n/tmp/views-data/photos\",4 B,2024-03-01 14:05:09,"
                     "daily,4c910f19"),
            std::string::npos);
  // The time stays at 15:00 as written with its +05:30 offset; it is not turned into 09:30 UTC.
  EXPECT_NE(csv.find("\r\n2367f79d,beta,/tmp/views-data/photos,2 B,2024-03-03 15:00:00,weekly,2367f79d"),
            std::string::npos);
  EXPECT_NE(csv.find(",srv:01.,/tmp/views-data/photos,2 B,2024-04-01 00:00:01,\"x;y\ntwo words\",13f20c05"),
            std::string::npos);
  size_t first_alpha = csv.find("\r\n9382d4d8,alpha,/tmp/views-data/docs,");
  size_t second_alpha = csv.find("\r\n40f0869d,alpha,/tmp/views-data/docs,");
  // Both rows have the same host and paths, so the earlier snapshot must come first.
  EXPECT_LT(first_alpha, second_alpha);
  EXPECT_EQ(lines, 1u + 7u + 5u);  // header, rows, and the line feeds inside five quoted cells
}

}  // namespace
}  // namespace tarnwick

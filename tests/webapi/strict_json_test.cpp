// The strict reader of the system's own JSON texts: what the writers make is
// read back, anything a writer never makes is refused, and a refusal leaves
// the caller's value alone.
#include <gtest/gtest.h>
#include <veld/webapi.h>

#include <string>

namespace {

// Feeds texts to ParseStrictJson and checks both the verdict and the value it leaves behind. The
// first test takes texts from a table and starts from a marker value, so a refusal that wrote a
// partial result would be noticed. The second goes the other way: it writes one record with the
// jsoncpp writer, compact and indented, parses the text and compares the result with the record.
TEST(StrictJsonTest, OwnTextsAreReadAndAnythingElseIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"compact object", "{\"task_id\":\"t1\",\"sources\":[\"system\"]}", true},
      {"indented, with a final line feed", "{\n \"state\": \"done\"\n}\n", true},
      {"a bare value", "42", true},
      {"text after the value", "{\"state\":\"done\"} trailing", false},
      {"a second value", "{\"a\":1}{\"a\":2}", false},
      {"a line comment", "{\"a\":1} // note", false},
      {"a block comment", "{/* note */\"a\":1}", false},
      {"a comment between members", "{\"a\":1,\n// b\n\"c\":2}", false},
      {"slashes inside strings", "{\"path\":\"/a/\\\"/*b*/\\\\\",\"q\":\"//\"}", true},
      {"a member named twice", "{\"state\":\"running\",\"state\":\"done\"}", false},
      {"NaN", "{\"done\":NaN}", false},
      {"cut off", "{\"state\":\"do", false},
      {"empty", "", false},
      {"100 levels", std::string(100, '[') + std::string(100, ']'), true},
      {"deeper than 100 levels", std::string(101, '[') + std::string(101, ']'), false},
      {"far too deep", std::string(100000, '['), false},
  };
  // The depth limit is inclusive: 100 nested arrays are read and 101 are refused. The 100000 open
  // brackets must come back as an ordinary false too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value value("untouched");
    EXPECT_EQ(c.read, VELD::WebAPIUtil::ParseStrictJson(c.text, &value));
    if (!c.read) {
      EXPECT_EQ(Json::Value("untouched"), value);
    }
  }
}

TEST(StrictJsonTest, WhatTheWritersMakeIsReadBackAsWritten) {
  Json::Value record(Json::objectValue);
  record["state"] = "done";
  // The cast has to come before the shift, as 1 << 40 does not fit a 32-bit int; the value,
  // 1099511627776, checks that large integers survive.
  record["progress"]["done"] = static_cast<Json::Int64>(1) << 40;
  record["name"] = std::string("caf\xc3\xa9 \"q\" \\ \x01", 12);
  for (const char* indentation : {"", " "}) {
    SCOPED_TRACE(std::string("indentation '") + indentation + "'");
    Json::StreamWriterBuilder writer;
    writer["indentation"] = indentation;
    Json::Value back;
    // writeString adds no final line feed, so one is appended here.
    ASSERT_TRUE(VELD::WebAPIUtil::ParseStrictJson(Json::writeString(writer, record) + "\n", &back));
    EXPECT_EQ(record, back);
  }
}

}  // namespace

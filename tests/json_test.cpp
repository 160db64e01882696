/*
 * Tests the JSON layer: string escaping, compact and indented encoding, strict decoding of exactly
 * one value, and the record mapping. Each record type gets a toJSON that builds a json::Object
 * with chained put calls and a fromJSON that chains json::Reader get calls and returns error().
 * json::decodeInto and json::decodeList parse text and then drive those fromJSON functions.
 * Failures come back as Error messages that start with "json: " and name the failing member path.
 * The protocol reply records are checked against their exact wire text.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "protocol/records.h"

namespace tarrow {
namespace {

using json::Value;
using namespace std::chrono;

// ---- Encoding ------------------------------------------------------------------------

TEST(JsonEncode, StringEscapes) {
  // Each case pairs raw input bytes with the exact encoded text; both encoders must agree, since a
  // lone string has no layout to indent.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<b>Tom & Jerry</b>", R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFF\xFE", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut\xE2\x80", "\"cut\xEF\xBF\xBD\""},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA7 \xE2\x80\xAA", "\"\xE2\x80\xA7 \xE2\x80\xAA\""},  // neighbours stay raw
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(Value(c.in)), c.want) << c.in;
    EXPECT_EQ(json::encodeIndent(Value(c.in)), c.want) << c.in;
  }
}

// Keys get the same escaping as values, and members keep insertion order, so "z<" is written
// before "a&".
TEST(JsonEncode, KeysAreEscapedAndOrderKept) {
  Value v = Value::object();
  v["z<"] = 1;
  v["a&"] = "x";
  EXPECT_EQ(json::encode(v), R"({"z\u003c":1,"a\u0026":"x"})");
}

// put returns the Object so calls chain, and take() yields the built Value; the indented form uses
// two spaces and ": ", and writes an empty list or object inline as [] or {}.
TEST(JsonEncode, IndentForm) {
  json::Object o;
  o.put("name", "x").put("tags", std::vector<std::string>{"a", "b"});
  o.put("empty", std::vector<int>{}).put("obj", Value::object()).put("n", 1.5);
  EXPECT_EQ(json::encodeIndent(o.take()),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"n\": 1.5\n"
            "}");
}

// ---- Decoding ------------------------------------------------------------------------

TEST(JsonDecode, ExactlyOneValue) {
  // Decoding accepts one value with only surrounding whitespace; empty input, trailing text, a
  // second value, a trailing comma, truncation and single quotes all fail.
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {" \n\t{\"a\": [1, 2]}\r\n ", true},
      {"null", true},
      {"\"text\"", true},
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"[1,]", false},
      {"{\"a\":", false},
      {"'single'", false},
  };
  for (const Case& c : cases) {
    Result<Value> r = json::decode(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // Messages must carry the "json: " prefix, and no "[json.exception" text from the underlying
    // parser may leak into them.
    if (!r.ok()) {
      EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
      EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
    }
  }
}

// An invalid byte inside a string does not fail the decode; it is read back as the replacement
// sequence.
TEST(JsonDecode, InvalidUTF8ReadAsReplacement) {
  Result<Value> r = json::decode("{\"name\":\"a\xFF" "b\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["name"], "a\xEF\xBF\xBD" "b");
}

// ---- Records -------------------------------------------------------------------------

struct Part {
  std::string name;
  int64_t count = 0;
};
// putOmitEmpty drops a zero count, so Part{"p", 0} encodes as {"name":"p"}.
json::Value toJSON(const Part& p) {
  json::Object o;
  o.put("name", p.name).putOmitEmpty("count", p.count);
  return o.take();
}
// Members missing from the input leave the fields as they were.
Error fromJSON(const json::Value& v, Part& p) {
  return json::Reader(v).get("name", p.name).get("count", p.count).error();
}

struct Item {
  std::string id, category;
  int64_t size = 0;
  int32_t small = 0;
  uint16_t port = 0;
  double ratio = 0;
  bool flag = false;
  Time created{};
  std::optional<Time> finished;
  std::vector<std::string> tags;
  std::vector<Part> parts;
  std::optional<Part> main;
};
// id and size are always written, while the putOmitEmpty members vanish when empty; putList writes
// [] for empty tags, but putListOrNull writes null for empty parts.
json::Value toJSON(const Item& x) {
  json::Object o;
  o.put("id", x.id).putOmitEmpty("category", x.category).put("size", x.size);
  o.putOmitEmpty("small", x.small).putOmitEmpty("port", x.port).putOmitEmpty("ratio", x.ratio);
  o.putOmitEmpty("flag", x.flag).putTime("created", x.created).putOptTime("finished", x.finished);
  o.putList("tags", x.tags).putListOrNull("parts", x.parts).putOmitEmpty("main", x.main);
  return o.take();
}
Error fromJSON(const json::Value& v, Item& x) {
  return json::Reader(v)
      .get("id", x.id).get("category", x.category).get("size", x.size)
      .get("small", x.small).get("port", x.port).get("ratio", x.ratio).get("flag", x.flag)
      .get("created", x.created).get("finished", x.finished).get("tags", x.tags)
      .get("parts", x.parts).get("main", x.main)
      .error();
}

// Returns midnight UTC of the given civil date plus extra.
Time at(int y, int mo, int d, nanoseconds extra = {}) {
  return Time{sys_days{year{y} / mo / d}} + extra;
}

// A default Item keeps only id, size, created, tags and parts, with tags as [] and parts as null.
TEST(JsonRecord, EmptyMembersLeftOut) {
  Item x;
  x.id = "a1";
  x.created = at(2026, 12, 15, 2h + 47min + 31s);
  EXPECT_EQ(json::encode(toJSON(x)),
            R"({"id":"a1","size":0,"created":"2026-12-15T02:47:31Z","tags":[],"parts":null})");
}

TEST(JsonRecord, FullRoundTrip) {
  Item x;
  x.id = "a1";
  x.category = "Win <11>";
  x.size = -5'000'000'000;
  x.small = -7;
  x.port = 8967;
  x.ratio = 0.25;
  x.flag = true;
  // Fractions use only the digits needed: 500ms prints as ".5" and 1ns as nine digits; a time
  // before the epoch must also round-trip.
  x.created = at(2026, 12, 15, 500ms);
  x.finished = at(1969, 12, 31, 1ns);
  x.tags = {"x", ""};
  x.parts = {{"p", 0}, {"q", 3}};
  x.main = Part{"m", 1};
  std::string text = json::encode(toJSON(x));
  EXPECT_EQ(text,
            R"({"id":"a1","category":"Win \u003c11\u003e","size":-5000000000,"small":-7,)"
            R"("port":8967,"ratio":0.25,"flag":true,"created":"2026-12-15T00:00:00.5Z",)"
            R"("finished":"1969-12-31T00:00:00.000000001Z","tags":["x",""],)"
            R"("parts":[{"name":"p"},{"name":"q","count":3}],"main":{"name":"m","count":1}})");
  Item y;
  // decodeInto returns an Error that is false on success, and re-encoding the decoded item must
  // match the text byte for byte.
  ASSERT_FALSE(json::decodeInto(text, y)) << text;
  EXPECT_EQ(json::encode(toJSON(y)), text);
}

TEST(JsonRecord, NullAbsentAndUnknownMembers) {
  Item x;
  x.id = "keep";
  x.size = 9;
  x.finished = at(2020, 1, 1);
  x.tags = {"old"};
  x.main = Part{"old", 1};
  // null on a plain member (id) leaves it unchanged, null clears optionals and empties lists;
  // unknown members are skipped at any depth, and name matching is exact, so "Size" does not touch
  // size.
  Error e = json::decodeInto(
      R"({"id":null,"finished":null,"tags":null,"main":null,"extra":{"deep":[1,{"x":null}]},)"
      R"("Size":"ignored: names match exactly"})",
      x);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(x.id, "keep");
  EXPECT_EQ(x.size, 9);
  EXPECT_FALSE(x.finished.has_value());
  EXPECT_TRUE(x.tags.empty());
  EXPECT_FALSE(x.main.has_value());
  // A top-level null is accepted and changes nothing.
  EXPECT_FALSE(json::decodeInto("null", x));
  EXPECT_EQ(x.id, "keep");
}

TEST(JsonRecord, WrongTypesNameTheMember) {
  struct Case {
    std::string in, want;
  };
  // The range check uses the field's own type: 18446744073709551615 is too big for int64,
  // 3000000000 is too big for int32, and -1 and 70000 fall outside uint16; paths add [index] and
  // .member as the reader descends.
  const Case cases[] = {
      {R"({"id":1})", R"(json: member "id" must be text)"},
      {R"({"size":"12"})", R"(json: member "size" must be an integer)"},
      {R"({"size":1.5})", R"(json: member "size" must be an integer)"},
      {R"({"size":18446744073709551615})", R"(json: member "size" is out of range)"},
      {R"({"small":3000000000})", R"(json: member "small" is out of range)"},
      {R"({"port":-1})", R"(json: member "port" is out of range)"},
      {R"({"port":70000})", R"(json: member "port" is out of range)"},
      {R"({"ratio":"0.5"})", R"(json: member "ratio" must be a number)"},
      {R"({"flag":1})", R"(json: member "flag" must be true or false)"},
      {R"({"created":12})", R"(json: member "created" must be an RFC 3339 time)"},
      {R"({"created":"yesterday"})",
       R"(json: member "created" must be an RFC 3339 time, not "yesterday")"},
      {R"({"tags":"a"})", R"(json: member "tags" must be a list)"},
      {R"({"tags":["a",2]})", R"(json: member "tags[1]" must be text)"},
      {R"({"parts":[{"name":"a"},{"count":"3"}]})",
       R"(json: member "parts[1].count" must be an integer)"},
      {R"({"parts":[7]})", R"(json: member "parts[0]" must be an object)"},
      {R"({"main":[]})", R"(json: member "main" must be an object)"},
      {R"([])", R"(json: value must be an object, not list)"},
  };
  for (const Case& c : cases) {
    Item x;
    x.id = "untouched";
    Error e = json::decodeInto(c.in, x);
    EXPECT_EQ(e.message(), c.want) << c.in;
  }
}

TEST(JsonRecord, Lists) {
  // decodeList reads null as an empty list and rejects a non-list; element paths start at "[0]".
  Result<std::vector<Part>> none = json::decodeList<Part>(" null ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Result<std::vector<Part>> two = json::decodeList<Part>(R"([{"name":"a"},{"name":"b","count":2}])");
  ASSERT_TRUE(two.ok()) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].count, 2);

  EXPECT_EQ(json::decodeList<Part>("{}").error().message(), "json: value must be a list");
  EXPECT_EQ(json::decodeList<Part>(R"([{"name":3}])").error().message(),
            R"(json: member "[0].name" must be text)");
}

TEST(JsonRecord, CallbackMember) {
  // A member with a form of its own: "size" as text like "4 KiB".
  int64_t size = 0;
  // Reader::with passes the raw member to a callback, and its message is appended after `member
  // "size": `; stoll stops at the space, so "4 KiB" gives 4 * 1024 = 4096.
  auto readSize = [&](const json::Value& v) -> Error {
    if (!v.is_string() || !v.get<std::string>().ends_with(" KiB"))
      return Error::make("must look like \"4 KiB\"");
    size = std::stoll(v.get<std::string>()) * 1024;
    return {};
  };
  Value ok = Value::parse(R"({"size":"4 KiB"})");
  EXPECT_FALSE(json::Reader(ok).with("size", readSize).error());
  EXPECT_EQ(size, 4096);
  Value bad = Value::parse(R"({"size":4})");
  EXPECT_EQ(json::Reader(bad).with("size", readSize).error().message(),
            R"(json: member "size": must look like "4 KiB")");
}

// ---- Wire records --------------------------------------------------------------------

TEST(ProtocolRecords, ReplyForms) {
  // The fields are given in order as product, name, version, secured and fingerprint; a false
  // secured is still written, but the empty fingerprint is left out.
  protocol::PingReply p{"ostrevaine", "lab <1>", "1.0.0-rc2", false, ""};
  EXPECT_EQ(json::encode(toJSON(p)),
            R"({"product":"ostrevaine","name":"lab \u003c1\u003e","version":"1.0.0-rc2",)"
            R"("secured":false})");
  p.Secured = true;
  p.Fingerprint = "ab:cd";
  EXPECT_EQ(json::encode(toJSON(p)),
            R"({"product":"ostrevaine","name":"lab \u003c1\u003e","version":"1.0.0-rc2",)"
            R"("secured":true,"fingerprint":"ab:cd"})");
  protocol::PingReply back;
  ASSERT_FALSE(json::decodeInto(json::encode(toJSON(p)), back));
  EXPECT_EQ(back.Name, "lab <1>");
  EXPECT_TRUE(back.Secured);
  EXPECT_EQ(back.Fingerprint, "ab:cd");

  // The error member is written even when it is empty.
  EXPECT_EQ(json::encode(toJSON(protocol::ErrorReply{})), R"({"error":""})");
  EXPECT_EQ(json::encode(toJSON(protocol::ErrorReply{"a & b"})), R"({"error":"a \u0026 b"})");
}

}  // namespace
}  // namespace tarrow

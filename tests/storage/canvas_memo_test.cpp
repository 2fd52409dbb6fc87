#include "storage/canvas_memo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kd::json::Value;
using namespace kd::storage;

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The texts of the spans canvas_spans finds, or "none".
std::vector<std::string> span_texts(const std::string& body) {
  auto spans = canvas_spans(body);
  if (!spans) return {"none"};
  std::vector<std::string> out;
  for (const auto& [begin, end] : *spans) out.push_back(body.substr(begin, end - begin));
  return out;
}

TEST(CanvasSpans, FollowsStringsAndBracketsOfThePlainForm) {
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> spans;
  };
  const std::vector<Row> rows = {
      {"two canvases", R"({"workspace":{"projects":[{"a":1},{"b":[2,{"c":3}]}]}})", {R"({"a":1})", R"({"b":[2,{"c":3}]})"}},
      {"brackets and quotes in strings", R"({"workspace":{"projects":[{"a":"]},\"[{"},{"b":"\\"}]}})",
       {R"({"a":"]},\"[{"})", R"({"b":"\\"})"}},
      {"white space everywhere", " {\n \"workspace\" : {\t\"projects\" : [ {\"a\" : 1} ,\r\n {} ] } } ", {R"({"a" : 1})", "{}"}},
      {"other members around",
       R"({"expectedGeneration":7,"workspace":{"schemaVersion":4,"x":{"projects":[1]},"projects":[{}],"y":"projects"}})",
       {"{}"}},
      {"a canvas that is no object", R"({"workspace":{"projects":[7,"s",null]}})", {"7", R"("s")", "null"}},
      {"escaped top-level key", R"({"work\u0073pace":{"projects":[{}]}})", {"none"}},
      {"escaped workspace key", R"({"workspace":{"proj\u0065cts":[{}]}})", {"none"}},
      {"workspace twice", R"({"workspace":{"projects":[{}]},"workspace":{"projects":[{}]}})", {"none"}},
      {"projects twice", R"({"workspace":{"projects":[{}],"projects":[{}]}})", {"none"}},
      {"projects no array", R"({"workspace":{"projects":{"a":{}}}})", {"none"}},
      {"workspace no object", R"({"workspace":[{"projects":[{}]}]})", {"none"}},
      {"no projects", R"({"workspace":{}})", {"none"}},
      {"empty projects", R"({"workspace":{"projects":[]}})", {"none"}},
      {"truncated canvas", R"({"workspace":{"projects":[{"a":1})", {"none"}},
      {"unterminated string", R"({"workspace":{"projects":[{"a":"1}]}})", {"none"}},
      {"trailing comma", R"({"workspace":{"projects":[{},]}})", {"none"}},
      {"top level array", R"([{"workspace":{"projects":[{}]}}])", {"none"}},
      {"empty", "", {"none"}},
  };
  for (const auto& row : rows) EXPECT_EQ(span_texts(row.body), row.spans) << row.name;
}

// Bodies are read many bytes at a time: an escaped quote or backslash, a bracket in a string, a
// string or a nesting that goes on from one block of bytes into the next, at every offset.
TEST(CanvasSpans, FollowsLongStringsAndRunsAtEveryOffset) {
  for (std::size_t k = 0; k < 140; ++k) {
    const std::string pad(k, 'x');
    const std::string nest = std::string(k % 70, '[') + "1" + std::string(k % 70, ']');
    const std::string first = R"({"a":")" + pad + R"(\"]}[{\\","b":[)" + pad + "1" + R"(,{"c":")" + pad + R"("}]})";
    const std::string second = R"({"d":")" + std::string(k, '[') + R"(]}","e":)" + nest + R"(,"f":")" + pad + R"(\\\"","g":)" +
                               std::string(k + 1, '7') + "}";
    const std::string third = "[" + nest + "," + R"("}")" + "]";
    const std::string body = R"({"workspace":{"projects":[)" + first + "," + second + "," + third + "]}}";
    EXPECT_EQ(span_texts(body), (std::vector<std::string>{first, second, third})) << k;
    // Cut inside a string: no end is found.
    EXPECT_EQ(span_texts(body.substr(0, body.find(second) + 6 + k)), std::vector<std::string>{"none"}) << k;
    // One closing bracket short.
    std::string short_one = body;
    short_one.erase(short_one.find(third) + third.size() - 1, 1);
    EXPECT_EQ(span_texts(short_one), std::vector<std::string>{"none"}) << k;
  }
}

// A body of three canvases whose names are given, in the page's own key order.
std::string body_of(const std::vector<std::string>& names, const std::string& tail = "") {
  std::string out = R"({"workspace":{"schemaVersion":2,"activeProjectId":"c0","projects":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"id":"c)" + std::to_string(i) + R"(","name":")" + names[i] +
           R"(","createdAt":"t","updatedAt":"t","viewport":{"zoom":1,"x":0,"y":0},"items":[)" +
           R"({"type":"text","id":"i","title":"","createdAt":"t","x":1.5,"y":2,"width":3,"height":4,"content":"x"}]})";
  }
  return out + "]}" + tail + "}";
}

// Reads and stores a body as a save does; the compact text, or the failure.
std::string save(CanvasMemo& memo, const std::string& body) {
  auto read = memo.read(body);
  if (!read) return "not read";
  std::vector<std::pair<std::size_t, KnownCanvas>> fresh;
  const auto places = read->places();
  auto text = checked_compact_text(DocumentParts{read->args["workspace"], places}, &fresh);
  if (!text) return text.error();
  memo.keep(*read, std::move(fresh));
  return *text;
}

std::string whole(const std::string& body) { return kd::json::to_compact((*kd::json::parse(body))["workspace"]); }

std::vector<bool> known(const CanvasMemo& memo, const std::string& body) {
  auto read = memo.read(body);
  std::vector<bool> out;
  if (read) {
    for (const auto& k : read->known) out.push_back(k != nullptr);
  }
  return out;
}

TEST(CanvasMemo, OnlyCanvasesWithOtherBytesAreReadAgain) {
  CanvasMemo memo;
  const std::string first = body_of({"A", "B", "C"});
  EXPECT_EQ(known(memo, first), (std::vector<bool>{false, false, false}));
  ASSERT_EQ(save(memo, first), whole(first));
  EXPECT_EQ(memo.size(), 3u);

  // One byte changed in the middle canvas: it alone is read, and the stored text is the whole
  // tree's, the change included.
  const std::string second = body_of({"A", "b", "C"});
  EXPECT_EQ(known(memo, second), (std::vector<bool>{true, false, true}));
  ASSERT_EQ(save(memo, second), whole(second));
  EXPECT_NE(whole(second), whole(first));
  // The canvas as it was before is no longer kept.
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(known(memo, first), (std::vector<bool>{true, false, true}));

  // Members outside the canvases are read every time.
  const std::string other = body_of({"A", "b", "C"}, R"(,"extra":[1.50,"x"])");
  ASSERT_EQ(save(memo, other), whole(other));
}

TEST(CanvasMemo, ABodyThatDoesNotParseAroundKnownCanvasesIsLeftToTheWholeReader) {
  CanvasMemo memo;
  const std::string body = body_of({"A", "B"});
  ASSERT_EQ(save(memo, body), whole(body));
  for (const std::string& broken : {body + "x", body_of({"A", "B"}, ",\"x\":tru"), body_of({"A", "B"}, ",\"x\":\"\x01\"")}) {
    ASSERT_FALSE(kd::json::parse(broken));
    EXPECT_FALSE(memo.read(broken)) << broken.substr(broken.size() - 12);
  }
}

TEST(CanvasMemo, AFailedCheckKeepsNothingNew) {
  CanvasMemo memo;
  ASSERT_EQ(save(memo, body_of({"A", "B"})), whole(body_of({"A", "B"})));
  // An empty name fails; the valid new canvas before it is not kept either.
  EXPECT_EQ(save(memo, body_of({"a", ""})), "画布名称或标识为空");
  EXPECT_EQ(known(memo, body_of({"a", "B"})), (std::vector<bool>{false, true}));
}

// A kept canvas given again among the canvases read now (described further, as the account save
// does) is kept as given then; the others stay as they were.
TEST(CanvasMemo, AKnownCanvasGivenAgainIsKeptAsGiven) {
  CanvasMemo memo;
  const std::string body = body_of({"A", "B"});
  ASSERT_EQ(save(memo, body), whole(body));
  auto read = memo.read(body);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->known[0] && read->known[1]);
  KnownCanvas described = *read->known[1];
  described.fingerprint = "f";
  std::vector<std::pair<std::size_t, KnownCanvas>> fresh;
  fresh.emplace_back(1, described);
  memo.keep(*read, std::move(fresh));
  auto again = memo.read(body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->known[0], read->known[0]);
  ASSERT_TRUE(again->known[1]);
  EXPECT_EQ(again->known[1]->fingerprint, "f");
  EXPECT_EQ(again->known[1]->text, read->known[1]->text);
}

}  // namespace

namespace {

// A save body around the given canvas texts.
std::string body_around(const std::vector<std::string>& canvases, int version = 2) {
  std::string out = R"({"workspace":{"schemaVersion":)" + std::to_string(version) + R"(,"activeProjectId":"c0","projects":[)";
  for (std::size_t i = 0; i < canvases.size(); ++i) out += (i > 0 ? "," : "") + canvases[i];
  return out + "]}}";
}

// A valid canvas with the given id and extra members (each beginning with a comma), one item of
// the given members.
std::string canvas(const std::string& id, const std::string& extra = "", const std::string& item = R"("type":"text")") {
  return R"({"id":")" + id + R"(","name":"n","createdAt":"t","updatedAt":"t","viewport":{"zoom":1,"x":0,"y":0})" + extra +
         R"(,"items":[{"id":"i","title":"","createdAt":"t","x":1,"y":2,"width":3,"height":4,)" + item + "}]}";
}

// What the whole body's reader and checks give: its compact text, or the first failure.
std::string whole_outcome(const std::string& body) {
  auto parsed = kd::json::parse(body);
  if (!parsed) return "not read";
  auto text = checked_compact_text(DocumentParts{(*parsed)["workspace"]});
  return text ? *text : text.error();
}

}  // namespace

// The canvases of a first save are read and checked one by one; the document's tree holds none
// of them, only their stand-ins. A canvas read now beside known ones (an edit) stays in the tree.
TEST(CanvasMemo, SeveralCanvasesReadNowAreReadAloneAndKeptFromTheirText) {
  CanvasMemo memo;
  const std::string first = body_of({"A", "B", "C"});
  auto read = memo.read(first);
  ASSERT_TRUE(read);
  const Value& projects = read->args["workspace"]["projects"];
  ASSERT_EQ(projects.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(projects[i].is_number()) << i;
    ASSERT_TRUE(read->alone[i]) << i;
    EXPECT_EQ(read->alone[i]->id, "c" + std::to_string(i));
    EXPECT_EQ(read->alone[i]->text.view(), kd::json::to_compact(*kd::json::parse(first.substr(read->spans[i].first, read->spans[i].second - read->spans[i].first))));
  }
  ASSERT_EQ(save(memo, first), whole(first));
  // Kept after the save: the next body finds all three.
  EXPECT_EQ(known(memo, first), (std::vector<bool>{true, true, true}));

  const std::string edited = body_of({"A", "b", "C"});
  read = memo.read(edited);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->alone[1]);
  EXPECT_TRUE(read->args["workspace"]["projects"][1].is_object());
  ASSERT_EQ(save(memo, edited), whole(edited));
}

// Canvases checked alone give the whole document's outcome: its first failure in the checks'
// order, whichever canvases pass alone, and the reader's depth limit counted from the body.
TEST(CanvasMemo, CanvasesReadAloneGiveTheWholeDocumentsOutcome) {
  // 124 arrays inside a canvas's member: with the body, "workspace", "projects" and the canvas
  // around them, 128 levels, as deep as the reader allows; 125 are one too many.
  const std::string deepest = std::string(124, '[') + std::string(124, ']');
  const std::string too_deep = std::string(125, '[') + std::string(125, ']');
  const std::vector<std::string> cases = {
      body_around({canvas("c0"), canvas("c1"), canvas("c2")}),
      // A canvas that fails alone, after one and before one that pass.
      body_around({canvas("c0"), canvas("c1", "", R"("type":"nope")"), canvas("c2")}),
      // Two failures: the first canvas's comes first.
      body_around({canvas("c0", "", R"("type":"nope")"), canvas(""), canvas("c2")}),
      // Canvases that pass alone but not together.
      body_around({canvas("c0"), canvas("c1"), canvas("c1")}),
      // The version fails before any canvas, and a canvas's content raises the version needed.
      body_around({canvas("c0"), canvas("c1", "", R"("type":"nope")")}, 5),
      body_around({canvas("c0"), canvas("c1", "", R"("type":"audio","assetId":"a")")}, 2),
      body_around({canvas("c0"), canvas("c1", "", R"("type":"audio","assetId":"a")")}, 3),
      // A canvas nested as deep as the reader allows inside the body, and one level deeper.
      body_around({canvas("c0", ",\"x\":" + deepest), canvas("c1")}),
      body_around({canvas("c0", ",\"x\":" + too_deep), canvas("c1")}),
  };
  ASSERT_NE(whole_outcome(cases[7]), "not read");
  ASSERT_EQ(whole_outcome(cases[8]), "not read");
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.substr(0, 160));
    CanvasMemo memo;
    EXPECT_EQ(save(memo, body), whole_outcome(body));
  }
}

// A stored document due for a backup is checked canvas by canvas: the outcome is parse_workspace's
// whichever way the text is laid out.
TEST(WorkspaceTextPasses, AgreesWithTheWholeReader) {
  // A canvas two containers deep (the document, "projects"): 126 levels of arrays inside one of
  // its members reach the reader's limit, 127 pass it.
  const std::string deepest = std::string(125, '[') + std::string(125, ']');
  const std::string too_deep = std::string(126, '[') + std::string(126, ']');
  auto document = [](const std::vector<std::string>& canvases, const std::string& version = "2",
                     const std::string& before = "") {
    std::string out = R"({"schemaVersion":)" + version + before + R"(,"activeProjectId":"c0","projects":[)";
    for (std::size_t i = 0; i < canvases.size(); ++i) out += (i > 0 ? "," : "") + canvases[i];
    return out + "]}";
  };
  const std::vector<std::string> cases = {
      document({canvas("c0"), canvas("c1")}),
      document({canvas("c0"), canvas("c1")}, "1"),
      document({canvas("c0"), canvas("c1")}, "5"),
      document({canvas("c0"), canvas("c1", "", R"("type":"audio","assetId":"a")")}),
      document({canvas("c0"), canvas("c1", "", R"("type":"audio","assetId":"a")")}, "3"),
      document({canvas("c0"), canvas("c1", "", R"("type":"nope")")}),
      document({canvas("c0"), canvas("c0")}),
      document({canvas("c1"), canvas("c2")}),
      document({canvas("c0", ",\"x\":" + deepest)}),
      document({canvas("c0", ",\"x\":" + too_deep)}),
      // Not of the plain form: read whole.
      document({canvas("c0")}, "2", R"(,"projects":[])"),
      R"({"schemaVersion":2,"activeProjectId":"c0","proj\u0065cts":[)" + canvas("c0") + "]}",
      document({canvas("c0")}) + "x",
      document({canvas("c0") + "x"}),
      "[]",
  };
  ASSERT_TRUE(parse_workspace(cases[8]));
  ASSERT_FALSE(parse_workspace(cases[9]));
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    EXPECT_EQ(workspace_text_passes(text), static_cast<bool>(parse_workspace(text)));
  }
}

namespace {

// Reads a body handed over as its own buffer and writes the document's text into that buffer, as
// the local save does: the stored text, or what reading the body whole then gives.
std::string save_in_room(CanvasMemo& memo, const std::string& body) {
  auto room = std::make_shared<std::string>(body);
  auto read = memo.read(room);
  if (!read) {
    auto parsed = kd::json::parse(*room);
    return parsed ? "read whole" : "parse: " + parsed.error();
  }
  const auto places = read->places();
  std::vector<std::pair<std::size_t, KnownCanvas>> fresh;
  auto text = compact_text_in_room(DocumentParts{read->args["workspace"], places, std::move(room)}, &fresh);
  if (!text) return text.error();
  std::string out(text->view());
  memo.keep(*read, std::move(fresh));
  return out;
}

// The canvases read alone are written compact over their own place in the body and the document's
// text around them in the same buffer: whatever their form (compact, spaced out, longer once
// compact, escaped), the first save, an edit beside kept canvases and an unchanged save each store
// what the whole tree gives, and the kept canvases still read right afterwards.
TEST(CanvasMemo, TheTextWrittenIntoTheBodyIsTheWholeTreesText) {
  std::string many_longer = "1e2";
  for (int i = 0; i < 40; ++i) many_longer += ",1e2";
  const std::string spaced = "{ \"id\" : \"c1\" ,\n \"name\":\"n\", \"createdAt\":\"t\",\"updatedAt\":\"t\", \"viewport\":{\"zoom\":1,\"x\":0,\"y\":0},"
                             "\"items\":[ {\"id\":\"i\",\"title\":\"\",\"createdAt\":\"t\",\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"type\":\"text\"} ] }";
  struct Row {
    const char* name;
    std::vector<std::string> canvases;
  };
  const std::vector<Row> rows = {
      {"compact, keys in the page's order", {canvas("c0"), canvas("c1"), canvas("c2")}},
      {"spaced out", {canvas("c0"), spaced, canvas("c2")}},
      {"longer once compact", {canvas("c0", R"(,"w":1e2,"v":5E-1)"), canvas("c1"), canvas("c2", R"(,"w":2e1)")}},
      {"escapes", {canvas("c0", R"(,"s":"\u00e9\/\u4e2d")"), canvas("c1", R"(,"s":"\ud83d\ude00")"), canvas("c2")}},
      // The first canvas grows by more than the members before it shrink, the last one shrinks
      // by more than that: the text fits in the body, but the second canvas cannot move down to
      // its place.
      {"much longer once compact, first",
       {canvas("c0", R"(,"w":[)" + many_longer + "]"), canvas("c1"), canvas("c2", R"(,"pad":)" + std::string(400, ' ') + "1")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CanvasMemo memo;
    const std::string first = body_around(row.canvases);
    ASSERT_EQ(save_in_room(memo, first), whole(first));
    // One canvas edited beside the two kept ones, then the same body again.
    std::vector<std::string> edited = row.canvases;
    edited[1] = canvas("c1", R"(,"edited":[1,2.5,"x"])");
    const std::string second = body_around(edited);
    EXPECT_EQ(known(memo, second), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(save_in_room(memo, second), whole(second));
    EXPECT_EQ(known(memo, second), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(save_in_room(memo, second), whole(second));
    EXPECT_EQ(save(memo, second), whole(second));
  }
}

// Canvases already written compact over their place leave the body reading as it did: a body
// that is then read whole fails with the same text, at the same offset, as the body as sent.
TEST(CanvasMemo, ABodyWrittenOverStillFailsAsSent) {
  const std::string spaced = canvas("c0", R"(,"w":   1)");
  const std::vector<std::string> bodies = {
      body_around({spaced, canvas("c1"), canvas("c2") + "x"}),
      body_around({spaced, canvas("c1")}) + " x",
      body_around({spaced, canvas("c1", R"(,"n":01)")}),
      body_around({spaced, canvas("c1")}).insert(std::string(R"({"workspace":{"schemaVersion":2)").size(), "z"),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto sent = kd::json::parse(body);
    ASSERT_FALSE(sent);
    CanvasMemo memo;
    EXPECT_EQ(save_in_room(memo, body), "parse: " + sent.error());
  }
}

}  // namespace

/*
 * Checks the rules for stored workspaces by breaking a valid document one field at a time and
 * comparing the exact failure text. The tables of changes are functions, so the plain rule tests
 * and the tests of the canvas memo run the same rows. The memo tests first store some canvases,
 * then check later bodies with those canvases passed in as known, and demand the same result as
 * parsing and validating the whole body. The remaining tests cover the required schema version,
 * reading a workspace from text, asset ids and the small field readers.
 */
#include "storage/validator.hpp"

#include "storage/canvas_memo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using kd::json::Value;
using namespace kd::storage;

// One text covers a missing, mistyped, unknown or too low version, and also a root that is not an
// object. A row expecting it therefore has to be wrong in the version alone, or it would not show
// which rule refused the document.
const std::string kVersion = "不支持的数据版本，请使用兼容的岚苇版本打开";

// A valid workspace with one canvas holding an image, a rich text, a link and a shape.
Value base_document() {
  // The accessors below depend on the item order: image, text, link, shape. The text runs "a" and
  // "b" join to the content "ab", so a row that changes one of them has to change or remove the
  // other unless a mismatch is what it tests. With no audio and no path item, version 2 is enough.
  auto parsed = kd::json::parse(R"({
    "schemaVersion": 2,
    "activeProjectId": "p1",
    "projects": [{
      "id": "p1", "name": "Board", "createdAt": "2026-01-01T00:00:00.000Z",
      "updatedAt": "2026-01-02T00:00:00.000Z",
      "viewport": {"x": 0, "y": -5.5, "zoom": 1},
      "extra": {"kept": true},
      "items": [
        {"id": "img", "type": "image", "title": "photo", "createdAt": "c", "x": 1, "y": 2,
         "width": 10, "height": 20, "assetId": "a1b2.png", "groupId": "g1"},
        {"id": "txt", "type": "text", "title": "", "createdAt": "c", "x": 0, "y": 0,
         "width": 100, "height": 30, "content": "ab", "fontSize": 16, "textStyle": "note",
         "textRuns": [{"text": "a", "bold": true}, {"text": "b", "highlight": "yellow"}]},
        {"id": "lnk", "type": "link", "title": "site", "createdAt": "c", "x": 0, "y": 0,
         "width": 100, "height": 30, "url": "https://example.com", "linkTitle": "t"},
        {"id": "shp", "type": "shape", "shape": "arrow", "title": "", "createdAt": "c", "x": 0,
         "y": 0, "width": 5, "height": 5, "fill": "#aBcDeF", "stroke": "none", "arrowAxis": "diagonal",
         "strokeWidth": 2, "flipX": true, "fillOpacity": 0.5}
      ]
    }]
  })");
  // A fixture that does not parse would make every row meaningless, so the whole run stops here.
  if (!parsed) std::abort();
  return *parsed;
}

// These return references into the document, so a row changes it in place. The indexes follow the
// fixture's item order, and an item added by a row has to go at the end to keep them valid.
Value& canvas(Value& d) { return d["projects"][0]; }
Value& item(Value& d, std::size_t i) { return d["projects"][0]["items"][i]; }
Value& image(Value& d) { return item(d, 0); }
Value& text(Value& d) { return item(d, 1); }
Value& link(Value& d) { return item(d, 2); }
Value& shape(Value& d) { return item(d, 3); }

Value path_item(std::size_t numbers) {
  Value points = Value::array();
  for (std::size_t i = 0; i < numbers; ++i) points.push_back(0.5);
  return Value{{"id", "pen"}, {"type", "shape"}, {"shape", "path"}, {"title", ""}, {"createdAt", "c"},
               {"x", 0},      {"y", 0},         {"width", 1},      {"height", 1}, {"points", points}};
}
// Carries the fields an audio item needs to pass, so a document with it is refused only when its
// schema version is below 3.
Value audio_item() {
  return Value{{"id", "snd"}, {"type", "audio"}, {"title", ""}, {"createdAt", "c"}, {"x", 0},
               {"y", 0},      {"width", 1},      {"height", 1}, {"assetId", "s.mp3"}};
}
// Copies the fixture's canvas under another id. The copied items keep their ids, which is accepted
// because item ids have to be unique only within one canvas.
Value second_canvas(const std::string& id) {
  Value c = base_document()["projects"][0];
  c["id"] = id;
  return c;
}

// One row of a rule table: a change applied to a fresh valid document, and the exact failure text
// it should lead to. For example, "zoom 0" sets the zoom to 0 and expects the zoom range message,
// while "zoom 32" expects the empty text of a pass.
struct Case {
  const char* name;
  std::function<void(Value&)> change;
  std::string expected;  // empty: the document passes
};

// Builds a new document for each row, so no row sees another's change. A pass becomes an empty
// string, which lets the tables test accepted and refused documents with the same comparison.
std::string run(const Case& c) {
  Value d = base_document();
  c.change(d);
  auto r = validate_workspace(d);
  return r ? std::string() : r.error();
}

// The tables rest on this: only if the unchanged document passes can a failure be put down to a
// row's change. The canvas is also checked by itself, without the workspace around it.
TEST(WorkspaceValidator, BaseDocumentPasses) {
  Value d = base_document();
  EXPECT_TRUE(validate_workspace(d).has_value());
  EXPECT_TRUE(validate_project(canvas(d)).has_value());
}

// Rules of the document root. The version has to be an integer, so 2.0 and "2" are refused, while
// a signed 4 is accepted like an unsigned one. Version 1 is refused here although parse_workspace
// accepts it, because only that function raises it to 2 first.
std::vector<Case> workspace_cases() {
  return {
      {"version missing", [](Value& d) { d.erase("schemaVersion"); }, kVersion},
      {"version float", [](Value& d) { d["schemaVersion"] = 2.0; }, kVersion},
      {"version string", [](Value& d) { d["schemaVersion"] = "2"; }, kVersion},
      {"version negative", [](Value& d) { d["schemaVersion"] = -2; }, kVersion},
      {"version 1", [](Value& d) { d["schemaVersion"] = 1; }, kVersion},
      {"version 5", [](Value& d) { d["schemaVersion"] = 5; }, kVersion},
      {"version null", [](Value& d) { d["schemaVersion"] = nullptr; }, kVersion},
      {"version 3", [](Value& d) { d["schemaVersion"] = 3; }, ""},
      {"version 4 signed kind", [](Value& d) { d["schemaVersion"] = std::int64_t{4}; }, ""},
      {"audio needs 3", [](Value& d) { canvas(d)["items"].push_back(audio_item()); }, kVersion},
      {"audio with 3",
       [](Value& d) {
         // The same audio item fails at version 2 in the row above, so raising the version is the
         // only difference between the two results.
         canvas(d)["items"].push_back(audio_item());
         d["schemaVersion"] = 3;
       },
       ""},
      {"path needs 4",
       [](Value& d) {
         // Version 3 is enough for audio but not for a path, so this row separates the two
         // thresholds.
         canvas(d)["items"].push_back(path_item(4));
         d["schemaVersion"] = 3;
       },
       kVersion},
      {"path with 4",
       [](Value& d) {
         canvas(d)["items"].push_back(path_item(4));
         d["schemaVersion"] = 4;
       },
       ""},
      {"not an object", [](Value& d) { d = Value::array(); }, kVersion},
      {"projects missing", [](Value& d) { d.erase("projects"); }, "缺少画布列表"},
      {"projects not array", [](Value& d) { d["projects"] = Value::object(); }, "缺少画布列表"},
      {"no canvas", [](Value& d) { d["projects"] = Value::array(); }, "画布数量无效"},
      {"2000 canvases",
       [](Value& d) {
         // Counting starts at 1 because the fixture already holds one canvas: 1 + 1999 = 2000, the
         // largest count accepted.
         for (int i = 1; i < 2000; ++i) d["projects"].push_back(second_canvas("c" + std::to_string(i)));
       },
       ""},
      {"2001 canvases",
       [](Value& d) {
         // One more pass than above gives 1 + 2000 = 2001 canvases. The ids stay distinct, so the
         // count is the only rule broken.
         for (int i = 1; i < 2001; ++i) d["projects"].push_back(second_canvas("c" + std::to_string(i)));
       },
       "画布数量无效"},
      {"active missing", [](Value& d) { d.erase("activeProjectId"); }, "数据缺少文字字段 activeProjectId"},
      {"active 129 bytes", [](Value& d) { d["activeProjectId"] = std::string(129, 'a'); },
       "字段 activeProjectId 太长"},
      {"active unknown", [](Value& d) { d["activeProjectId"] = "nope"; }, "当前画布不存在"},
      {"active second canvas",
       [](Value& d) {
         // The active id may name a canvas other than the first one.
         d["projects"].push_back(second_canvas("p2"));
         d["activeProjectId"] = "p2";
       },
       ""},
      {"duplicate canvas", [](Value& d) { d["projects"].push_back(second_canvas("p1")); }, "画布标识重复"},
      {"same item id in two canvases", [](Value& d) { d["projects"].push_back(second_canvas("p2")); }, ""},
  };
}

// Many rows expect the same text, so the row name is printed to tell which one failed. EXPECT_EQ
// does not stop the loop, and one run reports every failing row.
TEST(WorkspaceValidator, WorkspaceRules) {
  for (const auto& c : workspace_cases()) EXPECT_EQ(run(c), c.expected) << c.name;
}

// Rules of a single canvas. Length limits are tested on both sides, such as a name of 600 and 601
// bytes. A blank name is refused even when its blanks are the wide space U+3000 or the no-break
// space U+00A0. A missing viewport has its own message, but a null one is reported as lacking x.
std::vector<Case> canvas_cases() {
  return {
      {"canvas not object", [](Value& d) { canvas(d) = 7; }, "数据缺少文字字段 id"},
      {"id missing", [](Value& d) { canvas(d).erase("id"); }, "数据缺少文字字段 id"},
      {"id empty", [](Value& d) { canvas(d)["id"] = ""; }, "画布名称或标识为空"},
      {"id 128",
       [](Value& d) {
         // The active id has to follow the new canvas id, or the document would be refused for
         // naming no existing canvas. The 129 byte row needs no such step, since the canvas is
         // checked before the active id is looked up.
         canvas(d)["id"] = std::string(128, 'i');
         d["activeProjectId"] = std::string(128, 'i');
       },
       ""},
      {"id 129", [](Value& d) { canvas(d)["id"] = std::string(129, 'i'); }, "字段 id 太长"},
      {"name spaces", [](Value& d) { canvas(d)["name"] = " \t\u3000\u00a0 "; }, "画布名称或标识为空"},
      {"name empty", [](Value& d) { canvas(d)["name"] = ""; }, "画布名称或标识为空"},
      {"name number", [](Value& d) { canvas(d)["name"] = 3; }, "数据缺少文字字段 name"},
      {"name 600", [](Value& d) { canvas(d)["name"] = std::string(600, 'n'); }, ""},
      {"name 601", [](Value& d) { canvas(d)["name"] = std::string(601, 'n'); }, "字段 name 太长"},
      {"createdAt 80", [](Value& d) { canvas(d)["createdAt"] = std::string(80, '1'); }, ""},
      {"createdAt 81", [](Value& d) { canvas(d)["createdAt"] = std::string(81, '1'); }, "字段 createdAt 太长"},
      {"updatedAt missing", [](Value& d) { canvas(d).erase("updatedAt"); }, "数据缺少文字字段 updatedAt"},
      {"viewport missing", [](Value& d) { canvas(d).erase("viewport"); }, "缺少画布位置"},
      {"viewport null", [](Value& d) { canvas(d)["viewport"] = nullptr; }, "数据缺少数值字段 x"},
      {"viewport y missing", [](Value& d) { canvas(d)["viewport"].erase("y"); }, "数据缺少数值字段 y"},
      {"zoom string", [](Value& d) { canvas(d)["viewport"]["zoom"] = "1"; }, "数据缺少数值字段 zoom"},
      {"zoom 0", [](Value& d) { canvas(d)["viewport"]["zoom"] = 0; }, "画布缩放超出范围"},
      {"zoom 32", [](Value& d) { canvas(d)["viewport"]["zoom"] = 32; }, ""},
      {"zoom 32.5", [](Value& d) { canvas(d)["viewport"]["zoom"] = 32.5; }, "画布缩放超出范围"},
      {"x 1e9", [](Value& d) { canvas(d)["viewport"]["x"] = 1'000'000'000; }, ""},
      {"x -1e9", [](Value& d) { canvas(d)["viewport"]["x"] = -1e9; }, ""},
      {"x 1e9+1", [](Value& d) { canvas(d)["viewport"]["x"] = 1'000'000'001; }, "字段 x 超出范围"},
      {"items missing", [](Value& d) { canvas(d).erase("items"); }, "缺少画布素材列表"},
      {"items object", [](Value& d) { canvas(d)["items"] = Value::object(); }, "缺少画布素材列表"},
      {"items empty", [](Value& d) { canvas(d)["items"] = Value::array(); }, ""},
      {"20000 items",
       [](Value& d) {
         // The link item is copied out before the array is replaced, because the assignment
         // discards the old items. Each copy then gets its own number as id, since a repeated id
         // would be refused and hide the count rule.
         Value& items = canvas(d)["items"];
         Value proto = items[2];
         items = Value::array();
         for (int i = 0; i < 20000; ++i) {
           proto["id"] = std::to_string(i);
           items.push_back(proto);
         }
       },
       ""},
      {"20001 items",
       [](Value& d) {
         // Built as above with ids 0 to 20000, which makes 20001 items, one past the limit.
         Value& items = canvas(d)["items"];
         Value proto = items[2];
         items = Value::array();
         for (int i = 0; i < 20001; ++i) {
           proto["id"] = std::to_string(i);
           items.push_back(proto);
         }
       },
       "单个画布最多支持 20000 项素材"},
  };
}

TEST(WorkspaceValidator, CanvasRules) {
  for (const auto& c : canvas_cases()) EXPECT_EQ(run(c), c.expected) << c.name;
}

std::vector<Case> item_cases() {
  return {
      {"item not object", [](Value& d) { image(d) = "x"; }, "数据缺少文字字段 id"},
      {"id empty", [](Value& d) { image(d)["id"] = ""; }, "素材标识为空或重复"},
      {"id repeated", [](Value& d) { text(d)["id"] = "img"; }, "素材标识为空或重复"},
      {"id 129", [](Value& d) { image(d)["id"] = std::string(129, 'x'); }, "字段 id 太长"},
      {"type 13 bytes", [](Value& d) { image(d)["type"] = "imageimagexx1"; }, "字段 type 太长"},
      {"type unknown", [](Value& d) { image(d)["type"] = "sticker"; }, "不支持的素材类型"},
      {"title missing", [](Value& d) { image(d).erase("title"); }, "数据缺少文字字段 title"},
      {"title 2000", [](Value& d) { image(d)["title"] = std::string(2000, 't'); }, ""},
      {"title 2001", [](Value& d) { image(d)["title"] = std::string(2001, 't'); }, "字段 title 太长"},
      {"createdAt missing", [](Value& d) { image(d).erase("createdAt"); }, "数据缺少文字字段 createdAt"},
      {"y missing", [](Value& d) { image(d).erase("y"); }, "数据缺少数值字段 y"},
      {"x too far", [](Value& d) { image(d)["x"] = -1e10; }, "字段 x 超出范围"},
      {"width string", [](Value& d) { image(d)["width"] = "1"; }, "数据缺少数值字段 width"},
      {"width 0", [](Value& d) { image(d)["width"] = 0; }, "素材尺寸无效"},
      {"height negative", [](Value& d) { image(d)["height"] = -1; }, "素材尺寸无效"},
      {"height tiny", [](Value& d) { image(d)["height"] = 0.001; }, ""},
      {"groupId empty", [](Value& d) { image(d)["groupId"] = ""; }, "编组标识无效"},
      {"groupId null", [](Value& d) { image(d)["groupId"] = nullptr; }, "数据缺少文字字段 groupId"},
      {"groupId 129", [](Value& d) { image(d)["groupId"] = std::string(129, 'g'); }, "字段 groupId 太长"},
      {"shape missing", [](Value& d) { shape(d).erase("shape"); }, "图形类型无效"},
      {"shape unknown", [](Value& d) { shape(d)["shape"] = "star"; }, "图形类型无效"},
      {"shape on image ignored", [](Value& d) { image(d)["shape"] = "star"; }, ""},
      {"points on rectangle", [](Value& d) { shape(d)["points"] = Value::array({0.1, 0.2}); }, "画笔线条无效"},
      {"points null on image", [](Value& d) { image(d)["points"] = nullptr; }, "画笔线条无效"},
      {"path 2 numbers",
       [](Value& d) {
         // The shortest path tested as accepted. The version is raised to 4 in the path rows
         // because a path below that version is refused with the version text, which would hide
         // the rule about points.
         canvas(d)["items"].push_back(path_item(2));
         d["schemaVersion"] = 4;
       },
       ""},
      {"path 4000 numbers",
       [](Value& d) {
         canvas(d)["items"].push_back(path_item(4000));
         d["schemaVersion"] = 4;
       },
       ""},
      {"path 4002 numbers",
       [](Value& d) {
         // The next even count after 4000. With 4001 the row could fail for being odd and would
         // say nothing about the upper limit.
         canvas(d)["items"].push_back(path_item(4002));
         d["schemaVersion"] = 4;
       },
       "画笔线条无效"},
      {"path odd count",
       [](Value& d) {
         // Three is inside the accepted range of counts, so only the rule that the numbers come in
         // twos can refuse it.
         canvas(d)["items"].push_back(path_item(3));
         d["schemaVersion"] = 4;
       },
       "画笔线条无效"},
      {"path without points",
       [](Value& d) {
         Value p = path_item(2);
         p.erase("points");
         canvas(d)["items"].push_back(p);
         d["schemaVersion"] = 4;
       },
       "画笔线条无效"},
      {"path value 1.5",
       [](Value& d) {
         // The number count stays at a valid 2, so the refusal comes from 1.5 lying above 1.
         Value p = path_item(2);
         p["points"][1] = 1.5;
         canvas(d)["items"].push_back(p);
         d["schemaVersion"] = 4;
       },
       "画笔线条无效"},
      {"path value 0 and 1",
       [](Value& d) {
         // Both ends of the range are accepted, and whole numbers serve as well as fractions.
         Value p = path_item(2);
         p["points"] = Value::array({0, 1});
         canvas(d)["items"].push_back(p);
         d["schemaVersion"] = 4;
       },
       ""},
      {"fill short hex", [](Value& d) { shape(d)["fill"] = "#abc"; }, "图形颜色无效"},
      {"stroke NONE", [](Value& d) { shape(d)["stroke"] = "NONE"; }, "图形颜色无效"},
      {"textColor name", [](Value& d) { text(d)["textColor"] = "red"; }, "图形颜色无效"},
      {"textColor none", [](Value& d) { text(d)["textColor"] = "none"; }, ""},
      {"fill non hex", [](Value& d) { shape(d)["fill"] = "#abcdeg"; }, "图形颜色无效"},
      {"textOpacity 0", [](Value& d) { text(d)["textOpacity"] = 0; }, ""},
      {"textOpacity 1", [](Value& d) { text(d)["textOpacity"] = 1; }, ""},
      {"fillOpacity 1.01", [](Value& d) { shape(d)["fillOpacity"] = 1.01; }, "透明度数值无效"},
      {"strokeOpacity string", [](Value& d) { shape(d)["strokeOpacity"] = "1"; }, "数据缺少数值字段 strokeOpacity"},
      {"arrowAxis unknown", [](Value& d) { shape(d)["arrowAxis"] = "up"; }, "箭头方向无效"},
      {"fontSize 7.9", [](Value& d) { text(d)["fontSize"] = 7.9; }, "样式数值无效"},
      {"fontSize 8", [](Value& d) { text(d)["fontSize"] = 8; }, ""},
      {"fontSize 200", [](Value& d) { text(d)["fontSize"] = 200; }, ""},
      {"fontSize 201", [](Value& d) { text(d)["fontSize"] = 201; }, "样式数值无效"},
      {"strokeWidth 1", [](Value& d) { shape(d)["strokeWidth"] = 1; }, ""},
      {"strokeWidth 20.5", [](Value& d) { shape(d)["strokeWidth"] = 20.5; }, "样式数值无效"},
      {"fontSize null", [](Value& d) { text(d)["fontSize"] = nullptr; }, "数据缺少数值字段 fontSize"},
      {"textStyle unknown", [](Value& d) { text(d)["textStyle"] = "bold"; }, "文字样式无效"},
      {"flipX string", [](Value& d) { shape(d)["flipX"] = "yes"; }, "箭头方向无效"},
      {"flipY false", [](Value& d) { shape(d)["flipY"] = false; }, ""},
      {"content number", [](Value& d) { image(d)["content"] = 1; }, "文字内容太长或无效"},
      {"content 2 MiB", [](Value& d) {
         // The runs are removed because their joined text "ab" would no longer match the content.
         // The length is 2 × 1024 × 1024 = 2,097,152 bytes, the largest accepted.
         text(d).erase("textRuns");
         text(d)["content"] = std::string(2'097'152, 'c');
       }, ""},
      {"content over 2 MiB", [](Value& d) {
         text(d).erase("textRuns");
         text(d)["content"] = std::string(2'097'153, 'c');
       }, "文字内容太长或无效"},
      {"runs not array", [](Value& d) { text(d)["textRuns"] = "ab"; }, "Invalid text formatting"},
      {"too many runs", [](Value& d) {
         // The runs are empty so that only their number matters. The content is still "ab", which
         // these runs do not match, so the row also shows that the count is checked before the
         // comparison with the content.
         Value runs = Value::array();
         for (int i = 0; i < 20001; ++i) runs.push_back(Value{{"text", ""}});
         text(d)["textRuns"] = runs;
       }, "Too many text runs"},
      {"20000 empty runs", [](Value& d) {
         // Exactly at the limit. The content has to go because 20000 empty runs join to an empty
         // text, and a missing content counts as empty.
         Value runs = Value::array();
         for (int i = 0; i < 20000; ++i) runs.push_back(Value{{"text", ""}});
         text(d)["textRuns"] = runs;
         text(d).erase("content");
       }, ""},
      {"run without text", [](Value& d) { text(d)["textRuns"][0].erase("text"); }, "数据缺少文字字段 text"},
      {"run not object", [](Value& d) { text(d)["textRuns"][0] = "a"; }, "数据缺少文字字段 text"},
      {"run bold string", [](Value& d) { text(d)["textRuns"][0]["bold"] = "yes"; }, "Invalid text formatting"},
      {"run strike null", [](Value& d) { text(d)["textRuns"][0]["strike"] = nullptr; }, "Invalid text formatting"},
      {"highlight capital", [](Value& d) { text(d)["textRuns"][1]["highlight"] = "Yellow"; }, "Invalid text formatting"},
      {"highlight 16", [](Value& d) { text(d)["textRuns"][1]["highlight"] = std::string(16, 'y'); }, ""},
      {"highlight 17", [](Value& d) { text(d)["textRuns"][1]["highlight"] = std::string(17, 'y'); }, "Invalid text formatting"},
      {"highlight empty", [](Value& d) { text(d)["textRuns"][1]["highlight"] = ""; }, "Invalid text formatting"},
      {"runs differ", [](Value& d) { text(d)["content"] = "ax"; }, "Text formatting does not match content"},
      {"runs shorter", [](Value& d) { text(d)["content"] = "abc"; }, "Text formatting does not match content"},
      {"runs longer", [](Value& d) { text(d)["content"] = "a"; }, "Text formatting does not match content"},
      {"empty runs empty content", [](Value& d) {
         text(d)["textRuns"] = Value::array();
         text(d)["content"] = "";
       }, ""},
      {"empty runs no content", [](Value& d) {
         text(d)["textRuns"] = Value::array();
         text(d).erase("content");
       }, ""},
      {"empty runs with content", [](Value& d) { text(d)["textRuns"] = Value::array(); },
       "Text formatting does not match content"},
      {"runs total over 2 MiB", [](Value& d) {
         // Each half is below the 2,097,152 byte limit, but together they reach 2,200,000. The
         // content is one half, so its own length passes and the total of the runs is what gets
         // refused, before the mismatch with the content is noticed.
         std::string half(1'100'000, 'h');
         text(d)["textRuns"] = Value::array({Value{{"text", half}}, Value{{"text", half}}});
         text(d)["content"] = half;
       }, "Text too long"},
      {"linkTitle 32768", [](Value& d) { link(d)["linkTitle"] = std::string(32768, 'l'); }, ""},
      {"linkTitle 32769", [](Value& d) { link(d)["linkTitle"] = std::string(32769, 'l'); }, "字段 linkTitle 太长"},
      {"linkPreviewUrl number", [](Value& d) { link(d)["linkPreviewUrl"] = 1; }, "数据缺少文字字段 linkPreviewUrl"},
      {"image without assetId", [](Value& d) { image(d).erase("assetId"); }, "数据缺少文字字段 assetId"},
      {"assetId dot first", [](Value& d) { image(d)["assetId"] = ".hidden"; }, "素材文件标识不安全"},
      {"assetId 180", [](Value& d) { image(d)["assetId"] = std::string(180, 'a'); }, ""},
      {"assetId 181", [](Value& d) { image(d)["assetId"] = std::string(181, 'a'); }, "字段 assetId 太长"},
      {"assetId on text unsafe", [](Value& d) { text(d)["assetId"] = "a/b"; }, "素材文件标识不安全"},
      {"url capital scheme", [](Value& d) { link(d)["url"] = "HTTPS://example.com"; }, "网页仅支持 http 或 https 链接"},
      {"url other scheme", [](Value& d) { link(d)["url"] = "ftp://example.com"; }, "网页仅支持 http 或 https 链接"},
      {"url http", [](Value& d) { link(d)["url"] = "http://example.com"; }, ""},
      {"url missing", [](Value& d) { link(d).erase("url"); }, "数据缺少文字字段 url"},
      {"url 8193", [](Value& d) { link(d)["url"] = "https://" + std::string(8185, 'u'); }, "字段 url 太长"},
      {"url on image ignored", [](Value& d) { image(d)["url"] = "ftp://x"; }, ""},
  };
}

TEST(WorkspaceValidator, ItemRules) {
  for (const auto& c : item_cases()) EXPECT_EQ(run(c), c.expected) << c.name;
}

// Each row breaks two rules and expects the text of the one checked first. Reordering checks in
// the validator changes which message is reported, and these rows catch that.
std::vector<Case> first_failure_cases() {
  return {
      {"version before projects", [](Value& d) {
         d["schemaVersion"] = 5;
         d.erase("projects");
       }, kVersion},
      {"canvas before active id", [](Value& d) {
         canvas(d)["viewport"]["zoom"] = 0;
         d["activeProjectId"] = "none";
       }, "画布缩放超出范围"},
      {"duplicate before active id", [](Value& d) {
         d["projects"].push_back(second_canvas("p1"));
         d["activeProjectId"] = "none";
       }, "画布标识重复"},
      {"earlier canvas first", [](Value& d) {
         // The added canvas, at index 1, gets an empty name while the first canvas loses its item
         // list. The first canvas is reported, so canvases are checked one after another in
         // document order.
         d["projects"].push_back(second_canvas("p2"));
         d["projects"][1]["name"] = "";
         canvas(d)["items"] = nullptr;
       }, "缺少画布素材列表"},
      {"type before title", [](Value& d) {
         image(d)["type"] = "other";
         image(d).erase("title");
       }, "不支持的素材类型"},
      {"fill before arrowAxis", [](Value& d) {
         shape(d)["fill"] = "red";
         shape(d)["arrowAxis"] = "up";
       }, "图形颜色无效"},
      {"earlier item first", [](Value& d) {
         image(d)["width"] = 0;
         shape(d)["shape"] = "star";
       }, "素材尺寸无效"},
      {"width before height", [](Value& d) {
         // A zero width wins over a height of the wrong kind, so the width's size is judged before
         // the height is read.
         image(d)["width"] = 0;
         image(d)["height"] = "x";
       }, "素材尺寸无效"},
      {"runs before assetId", [](Value& d) {
         text(d)["content"] = "zz";
         text(d)["assetId"] = ".x";
       }, "Text formatting does not match content"},
  };
}

TEST(WorkspaceValidator, FirstFailureWins) {
  for (const auto& c : first_failure_cases()) EXPECT_EQ(run(c), c.expected) << c.name;
}

// ---- Canvases kept from the last save ----

// A canvas that passes, with an id and name of its own.
Value kept_canvas(const std::string& id) {
  // The items and the active id play no part here; a separate name makes the canvas differ from
  // the fixture in more than its id.
  Value c = second_canvas(id);
  c["name"] = "Kept " + id;
  return c;
}

// The workspace is placed under the key that both ways of reading look up, so the memo and the
// whole tree get the very same bytes.
std::string save_body(const Value& workspace) { return "{\"workspace\":" + kd::json::to_compact(workspace) + "}"; }

// Stores `workspace` as a save does: reads its body, checks it and keeps its canvases.
kd::Result<std::string> save_through(CanvasMemo& memo, const Value& workspace) {
  // The order matters: reading finds which canvases are already known, checking uses those places
  // and collects the newly checked canvases in `fresh`, and only a document that passes hands them
  // to the memo. A refused document therefore leaves nothing behind for later saves to rely on.
  const std::string body = save_body(workspace);
  auto read = memo.read(body);
  if (!read) return kd::fail(std::string("not read"));
  const auto places = read->places();
  std::vector<std::pair<std::size_t, KnownCanvas>> fresh;
  auto text = checked_compact_text(DocumentParts{read->args["workspace"], places}, &fresh);
  if (text) memo.keep(*read, std::move(fresh));
  return text;
}

// What the whole tree gives for a body: the compact text, or the failure text.
std::string whole_tree(const std::string& body) {
  // This is the reference the memo tests compare with, as it uses no memo at all. A parse failure
  // gets a prefix, so it cannot be mistaken for a validation message.
  auto parsed = kd::json::parse(body);
  if (!parsed) return "parse: " + parsed.error();
  const Value& document = (*parsed)["workspace"];
  if (auto r = validate_workspace(document); !r) return r.error();
  return kd::json::to_compact(document);
}

// The document of a case with the kept canvases k1 and k2 after, around or before its own.
Value with_kept(Value d, int place) {
  // With the case's canvas called own, place 0 gives own, k1, k2; place 1 gives k1, own, k2; and
  // place 2 gives k1, k2, own. A document without an array of projects has nowhere to put them and
  // comes back unchanged.
  if (!d.is_object() || !d.contains("projects") || !d["projects"].is_array()) return d;
  Value out = Value::array();
  if (place >= 1) out.push_back(kept_canvas("k1"));
  if (place == 2) out.push_back(kept_canvas("k2"));
  for (const auto& c : d["projects"]) out.push_back(c);
  if (place == 0) out.push_back(kept_canvas("k1"));
  if (place <= 1) out.push_back(kept_canvas("k2"));
  d["projects"] = std::move(out);
  return d;
}

// Every rule, with a bad field in the first, a middle or the last canvas and the other canvases
// kept (not read again): the same failure text, or the same stored text, as the whole tree.
TEST(KeptCanvases, EveryRuleRefusesAsTheWholeTreeDoes) {
  // The primer holds only k1 and k2, so its active id has to move from p1 to k1 for the save to
  // pass. The later loop does not call keep, so the canvases of the cases are not added to the
  // memo.
  CanvasMemo memo;
  Value primer = base_document();
  primer["projects"] = Value::array({kept_canvas("k1"), kept_canvas("k2")});
  primer["activeProjectId"] = "k1";
  ASSERT_TRUE(save_through(memo, primer));
  ASSERT_EQ(memo.size(), 2u);

  // The expected texts in the tables are not used here, because adding canvases can change the
  // right answer. The "no canvas" row, for instance, now has two canvases and fails because p1
  // does not exist. The comparison is with whole_tree instead.
  std::vector<Case> cases;
  for (auto* table : {workspace_cases, canvas_cases, item_cases, first_failure_cases}) {
    for (auto& c : table()) cases.push_back(std::move(c));
  }
  // The clash is between a canvas read now and one that is not read again, so ids of kept canvases
  // still have to take part in the duplicate check.
  cases.push_back({"fresh canvas takes a kept id", [](Value& d) { canvas(d)["id"] = "k2"; d["activeProjectId"] = "k2"; },
                   "画布标识重复"});
  cases.push_back({"active canvas is a kept one", [](Value& d) { d["activeProjectId"] = "k1"; }, ""});
  for (const auto& c : cases) {
    Value changed = base_document();
    c.change(changed);
    // The cases about counts (thousands of canvases, items or text runs) are left to the
    // whole-tree tests above and the limit test below.
    if (save_body(changed).size() > 64 * 1024) continue;
    for (int place : {0, 1, 2}) {
      const Value d = with_kept(changed, place);
      const std::string body = save_body(d);
      const std::string expected = whole_tree(body);
      // Without an array of projects the memo gives no result at all, so there is nothing further
      // to compare.
      auto read = memo.read(body);
      if (!d.is_object() || !d.contains("projects") || !d["projects"].is_array()) {
        EXPECT_FALSE(read) << c.name;
        continue;
      }
      ASSERT_TRUE(read) << c.name;
      const auto places = read->places();
      // A null place marks a canvas that has to be checked now. Exactly two known ones proves that
      // k1 and k2 were recognised; without this the texts could agree simply because everything
      // was read again.
      EXPECT_EQ(std::count_if(places.begin(), places.end(), [](auto* k) { return k != nullptr; }), 2) << c.name;
      auto text = checked_compact_text(DocumentParts{read->args["workspace"], places});
      EXPECT_EQ(text ? *text : text.error(), expected) << c.name << " at " << place;
    }
  }
}

// Kept canvases count toward the most canvases a workspace may hold.
TEST(KeptCanvases, KeptCanvasesCountTowardTheLimit) {
  CanvasMemo memo;
  // Empty item lists keep thousands of canvases cheap to build and to check twice.
  auto small = [](const std::string& id) {
    Value c = kept_canvas(id);
    c["items"] = Value::array();
    return c;
  };
  Value d = base_document();
  d["projects"] = Value::array({small("k1"), small("k2")});
  d["activeProjectId"] = "k1";
  ASSERT_TRUE(save_through(memo, d));
  // Tests the limit itself and one above it. The inner loop starts at 2 because k1 and k2 already
  // fill the first two positions.
  for (std::size_t total : {kMaxProjects, kMaxProjects + 1}) {
    d["projects"] = Value::array({small("k1"), small("k2")});
    for (std::size_t i = 2; i < total; ++i) d["projects"].push_back(small("n" + std::to_string(i)));
    auto read = memo.read(save_body(d));
    ASSERT_TRUE(read);
    // Confirms that k2 really comes from the memo, since the test would otherwise not show that
    // kept canvases are counted.
    ASSERT_NE(read->places()[1], nullptr);
    auto text = checked_compact_text(DocumentParts{read->args["workspace"], read->places()});
    EXPECT_EQ(text ? *text : text.error(), whole_tree(save_body(d))) << total;
    EXPECT_EQ(text.has_value(), total == kMaxProjects) << total;
  }
}

// A kept canvas that needs schema version 4 still counts when it is not read again.
TEST(KeptCanvases, AKeptCanvasCountsForTheVersion) {
  // The only item that needs version 4 sits in the canvas that is kept. If its need were forgotten
  // when the canvas is not read again, versions 2 and 3 would wrongly pass.
  CanvasMemo memo;
  Value d = base_document();
  Value pen = kept_canvas("pen");
  pen["items"].push_back(path_item(4));
  d["projects"].push_back(pen);
  d["schemaVersion"] = 4;
  ASSERT_TRUE(save_through(memo, d));
  for (int version : {2, 3, 4}) {
    d["schemaVersion"] = version;
    // The first save kept this canvas too, so a new name makes it differ from the stored one. The
    // pen canvas at index 1 stays as it was and has to be recognised, which the check below
    // confirms.
    d["projects"][0]["name"] = "Board " + std::to_string(version);
    auto read = memo.read(save_body(d));
    ASSERT_TRUE(read);
    ASSERT_NE(read->places()[1], nullptr);
    auto text = checked_compact_text(DocumentParts{read->args["workspace"], read->places()});
    EXPECT_EQ(text ? *text : text.error(), whole_tree(save_body(d))) << version;
    EXPECT_EQ(text.has_value(), version == 4) << version;
  }
}

// Compares with a copy taken beforehand, so a validator that filled in defaults or rewrote values
// would fail here.
TEST(WorkspaceValidator, ValidatorLeavesDocumentUnchanged) {
  Value d = base_document();
  Value before = d;
  ASSERT_TRUE(validate_workspace(d));
  EXPECT_EQ(d, before);
}

// The needed version is worked out from the items and not from the declared one, which stays 2
// throughout. The highest need wins: audio raises it to 3, and the path added next to it raises it
// to 4.
TEST(RequiredSchema, PathsThenAudio) {
  Value d = base_document();
  EXPECT_EQ(required_schema(d), 2u);
  canvas(d)["items"].push_back(audio_item());
  EXPECT_EQ(required_schema(d), 3u);
  canvas(d)["items"].push_back(path_item(2));
  EXPECT_EQ(required_schema(d), 4u);
  // Shapes that are not paths and malformed containers count for nothing.
  EXPECT_EQ(required_schema(Value{{"projects", Value::array({7, Value{{"items", "x"}}})}}), 2u);
  EXPECT_EQ(required_schema(Value::array()), 2u);
}

// Version 1 is raised to 2 before validation and stored as an unsigned integer. The upgrade does
// not look at the items, so version 1 with audio ends up as 2, still below the 3 it needs.
TEST(ParseWorkspace, ReadsVersionOneAsTwo) {
  Value d = base_document();
  d["schemaVersion"] = 1;
  auto parsed = parse_workspace(kd::json::to_compact(d));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE((*parsed)["schemaVersion"].is_number_unsigned());
  EXPECT_EQ((*parsed)["schemaVersion"], 2);
  // Version 1 with audio still needs 3.
  canvas(d)["items"].push_back(audio_item());
  EXPECT_EQ(parse_workspace(kd::json::to_compact(d)).error(), kVersion);
}

TEST(ParseWorkspace, Refusals) {
  Value d = base_document();
  std::string compact = kd::json::to_compact(d);
  // 1.0 is left alone and refused.
  std::string float_one = compact;
  // The 17 characters replaced are the quoted key of 15, the colon and the digit. The search
  // relies on compact text having no space after the colon.
  float_one.replace(float_one.find("\"schemaVersion\":2"), 17, "\"schemaVersion\":1.0");
  EXPECT_EQ(parse_workspace(float_one).error(), kVersion);

  // One byte over 32 × 1024 × 1024. Blank text would not parse either, so the size message shows
  // that the length is checked before parsing.
  EXPECT_EQ(parse_workspace(std::string(33'554'433, ' ')).error(), "画布数据超出允许大小");
  // Exactly 32 MiB is read.
  std::string padded = compact + std::string(33'554'432 - compact.size(), ' ');
  // Trailing spaces are valid JSON whitespace, so the padding changes the length and nothing else.
  EXPECT_TRUE(parse_workspace(padded).has_value());

  // The message is a fixed prefix followed by the parser's detail. The last check makes sure that
  // some detail is there.
  auto broken = parse_workspace("{\"schemaVersion\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("画布数据无法解析：")) << broken.error();
  EXPECT_GT(broken.error().size(), std::string("画布数据无法解析：").size());
}

TEST(ParseWorkspace, NestingDepthLimit) {
  // The extra member goes right after the opening brace, hence position 1 and the trailing comma.
  // The validator accepts unknown keys, so only the depth can make the text fail.
  auto nested = [](int depth) {
    Value d = base_document();
    std::string compact = kd::json::to_compact(d);
    std::string deep = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    compact.insert(1, "\"deep\":" + deep + ",");
    return compact;
  };
  // The document object is one level; 127 arrays inside it make 128.
  EXPECT_TRUE(parse_workspace(nested(127)).has_value());
  // With the document object this makes 129 levels. The prefix shows that the refusal is reported
  // as a parse failure and not as a broken workspace rule.
  auto too_deep = parse_workspace(nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("画布数据无法解析：")) << too_deep.error();
}

// An id has 1 to 180 bytes and may not start with a dot, though dots inside it are accepted, even
// two in a row. An extension is not required. Slashes, backslashes, spaces and bytes outside ASCII
// are refused.
TEST(SafeAssetId, Rules) {
  struct Row {
    std::string id;
    bool ok;
  };
  const std::vector<Row> rows = {
      {std::string(180, 'a'), true},
      {std::string(181, 'a'), false},
      {"a..b", true},
      {"no-extension_1", true},
      {"x.unknownext", true},
      {"", false},
      {".png", false},
      {"a/b.png", false},
      {"a b.png", false},
      {"\xc3\xa4.png", false},
      {"a\\b", false},
  };
  for (const auto& r : rows) EXPECT_EQ(safe_asset_id(r.id), r.ok) << r.id;
}

// Limits are inclusive: "abc" passes with a limit of 3 and fails with 2, and 1e9 passes while
// -1000000000.5 does not. A value of the wrong kind, a missing key and an object that is really an
// array share the same "missing field" text.
TEST(FieldHelpers, MessagesCarryTheKey) {
  Value o{{"s", "abc"}, {"n", 1e9}, {"big", -1000000000.5}, {"f", "x"}};
  EXPECT_EQ(*string_field(o, "s", 3), "abc");
  EXPECT_EQ(string_field(o, "s", 2).error(), "字段 s 太长");
  EXPECT_EQ(string_field(o, "n", 2).error(), "数据缺少文字字段 n");
  EXPECT_EQ(string_field(Value::array(), "s", 2).error(), "数据缺少文字字段 s");
  EXPECT_EQ(*number_field(o, "n"), 1e9);
  EXPECT_EQ(number_field(o, "big").error(), "字段 big 超出范围");
  EXPECT_EQ(number_field(o, "f").error(), "数据缺少数值字段 f");
  EXPECT_EQ(number_field(o, "none").error(), "数据缺少数值字段 none");
  // JSON text cannot express infinity, so the value is built directly. It is a number, and is
  // therefore refused for its range and not for its kind.
  EXPECT_EQ(number_field(Value{{"inf", std::numeric_limits<double>::infinity()}}, "inf").error(), "字段 inf 超出范围");
  // Both fields have to agree: an image whose shape says path is not a path, and neither is a
  // shape item that lacks the shape field.
  EXPECT_TRUE(is_path(Value{{"type", "shape"}, {"shape", "path"}}));
  EXPECT_FALSE(is_path(Value{{"type", "image"}, {"shape", "path"}}));
  EXPECT_FALSE(is_path(Value{{"type", "shape"}}));
}

}  // namespace

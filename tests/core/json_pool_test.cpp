// Documents the reader builds live in pooled slabs; these check that every way a value leaves or
// outlives its document keeps it whole, and that dropped documents give their slabs back, from
// whichever thread drops them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kd::json {
namespace {

// A document of about `items` objects with short and long strings, nested arrays and numbers,
// different for each seed.
std::string document_text(unsigned seed, int items) {
  std::mt19937 rng(seed);
  std::string out;
  Writer w(out);
  w.begin_object().member("seed", static_cast<std::int64_t>(seed)).key("items").begin_array();
  for (int i = 0; i < items; ++i) {
    w.begin_object()
        .member("id", "item-" + std::to_string(rng()) + "-" + std::to_string(i))
        .member("k", std::string(1 + rng() % 40, static_cast<char>('a' + rng() % 26)))
        .member("x", static_cast<double>(rng()) / 7.0);
    w.key("tags").begin_array();
    for (unsigned j = rng() % 6; j > 0; --j) w.string(std::string(rng() % 30, 'z'));
    w.end_array();
    w.key("nested").begin_object().member("n", static_cast<std::int64_t>(i)).end_object();
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

Value read(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << v.error();
  return std::move(*v);
}

// Reads and drops documents of other contents, so that slabs a dropped document gave back are cut
// again and written over.
void churn(unsigned seed) {
  for (unsigned i = 0; i < 8; ++i) (void)read(document_text(seed * 100 + i, 400));
}

// The slabs in use once this thread holds one to cut from.
std::size_t settled_slabs() {
  (void)read(document_text(1, 10));
  return pool::slabs_in_use();
}

TEST(JsonPool, DroppedDocumentsGiveTheirSlabsBack) {
  const std::size_t before = settled_slabs();
  {
    std::vector<Value> kept;
    for (unsigned i = 0; i < 12; ++i) kept.push_back(read(document_text(i, 2000)));
    EXPECT_GT(pool::slabs_in_use(), before + 12);
  }
  EXPECT_LE(pool::slabs_in_use(), before + 1);
}

TEST(JsonPool, FreeSlabsBeyondAMebibyteGoBackToTheSystemOnceThePoolIsIdle) {
  {
    std::vector<Value> kept;
    for (unsigned i = 0; i < 12; ++i) kept.push_back(read(document_text(i, 2000)));
  }
  // Right after the drop the free slabs wait for the next document.
  EXPECT_GT(pool::slabs_kept(), 16u);
  // Once nothing has been read or dropped for a while, all but 16 (1 MiB) are unmapped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pool::slabs_kept() > 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(pool::slabs_kept(), 16u);
  // The pool maps slabs again for the next documents.
  const Value again = read(document_text(77, 2000));
  EXPECT_EQ(again["items"].size(), 2000u);
}

TEST(JsonPool, DocumentsDroppedOnOtherThreadsGiveTheirSlabsBack) {
  const std::size_t before = settled_slabs();
  // Each thread reads documents and hands every other one to the next thread to drop; all the
  // threads end before the count is read, giving back the slabs they were cutting from.
  constexpr int kThreads = 4;
  std::vector<std::vector<Value>> handed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&handed, t] {
      for (unsigned i = 0; i < 10; ++i) {
        Value doc = read(document_text(static_cast<unsigned>(t) * 1000 + i, 300));
        if (i % 2 == 0) handed[static_cast<std::size_t>(t)].push_back(std::move(doc));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&handed, t] { handed[static_cast<std::size_t>((t + 1) % kThreads)].clear(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pool::slabs_in_use(), before + 1);
}

TEST(JsonPool, ValuesTakenFromADocumentOutliveIt) {
  struct Case {
    const char* name;
    std::function<Value(Value&)> take;
  };
  const std::vector<Case> cases = {
      {"copy of an object", [](Value& doc) { return Value(doc["items"][7]); }},
      {"move of an object", [](Value& doc) { return std::move(doc["items"][7]); }},
      {"copy of an array", [](Value& doc) { return Value(doc["items"]); }},
      {"move of an array", [](Value& doc) { return std::move(doc["items"]); }},
      {"copy of a string", [](Value& doc) { return Value(doc["items"][3]["k"]); }},
      {"move of a string", [](Value& doc) { return std::move(doc["items"][3]["k"]); }},
      {"copy of the document", [](Value& doc) { return Value(doc); }},
      {"move of the document", [](Value& doc) { return std::move(doc); }},
      {"swap", [](Value& doc) {
         Value out;
         out.swap(doc["items"][5]);
         return out;
       }},
  };
  unsigned seed = 50;
  for (const auto& c : cases) {
    std::string expected;
    Value part;
    {
      Value doc = read(document_text(++seed, 500));
      part = c.take(doc);
      expected = to_compact(part);
      // Changes to the document after the part left do not reach the part.
      doc["items"] = Value::array();
      doc["seed"] = "changed";
    }
    churn(seed);
    EXPECT_EQ(to_compact(part), expected) << c.name;
    // The part can still be changed, and grows with memory of its own.
    const Value extra = Value::array({1, "two", Value::object({{"three", 3}})});
    if (part.is_object()) {
      part["added"] = extra;
    } else if (part.is_array()) {
      part.push_back(extra);
    } else {
      part = part.get<std::string>() + "+";
    }
    churn(seed + 1000);
    const std::string changed = to_compact(part);
    EXPECT_NE(changed, expected) << c.name;
    EXPECT_EQ(to_compact(read(changed)), changed) << c.name;
  }
}

TEST(JsonPool, TextTakenFromADocumentOutlivesIt) {
  // The bytes of a read document's strings and keys longer than a string keeps in place sit in
  // its slabs: text moved out keeps them (and their slab) until it is dropped, text copied out has
  // memory of its own; either way it stays whole while the document's slabs are cut again.
  const std::string key(40, 'k');
  const std::string text(50, 't');
  struct Case {
    const char* name;
    std::function<String(Value&)> take;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"string moved out", [&](Value& doc) { return std::move(doc[key].get_ref<String&>()); }, text},
      {"string copied out", [&](Value& doc) { return String(doc[key].get_ref<const String&>()); }, text},
      {"key moved out", [&](Value& doc) { return std::move(doc.get_ref<Value::object_t&>().find(key)->first); }, key},
  };
  const std::size_t before = settled_slabs();
  unsigned seed = 700;
  for (const auto& c : cases) {
    String taken;
    {
      const std::string items = to_compact(read(document_text(++seed, 2000))["items"]);
      Value doc = read(R"({")" + key + R"(":")" + text + R"(","items":)" + items + "}");
      taken = c.take(doc);
    }
    churn(seed);
    EXPECT_EQ(taken, c.expected) << c.name;
    taken += "+more";
    EXPECT_EQ(taken, c.expected + "+more") << c.name;
    taken = String();
    EXPECT_LE(pool::slabs_in_use(), before + 1) << c.name;
  }
}

// A chain of `depth` containers built by code, arrays and objects in turn, with a long string at
// the bottom.
Value chain(std::size_t depth) {
  Value bottom = std::string(100, 'c');
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer = i % 2 == 0 ? Value::array() : Value::object();
    if (outer.is_array()) {
      outer.push_back(std::move(bottom));
    } else {
      outer["k"] = std::move(bottom);
    }
    bottom = std::move(outer);
  }
  return bottom;
}

TEST(JsonPool, ADocumentChangedByCodeDropsWhole) {
  // Whatever code did to a document, dropping it frees every part once (the sanitizer build checks
  // the frees) and gives back its slabs and those of the parts moved into it from other documents.
  struct Case {
    const char* name;
    std::function<void(Value& doc, Value& other)> change;
  };
  const std::vector<Case> cases = {
      {"members added by code",
       [](Value& doc, Value&) {
         doc["added"] = Value::object({{"long", std::string(200, 'x')}, {"list", Value::array({1, "two", 3.5})}});
         doc["items"][0]["more"] = std::string(64, 'y');
       }},
      {"parts of another document moved in",
       [](Value& doc, Value& other) {
         doc["items"][1] = std::move(other["items"][2]);
         doc["items"].push_back(std::move(other["items"][3]["tags"]));
       }},
      {"parts erased and replaced",
       [](Value& doc, Value&) {
         doc["items"].erase(4);
         doc["items"][5]["id"] = std::string(300, 'z');
         doc["items"][6] = 7;
       }},
      {"a chain deeper than any machine stack",
       [](Value& doc, Value&) { doc["items"][0]["chain"] = chain(200000); }},
      {"a part moved out and back",
       [](Value& doc, Value&) {
         Value part = std::move(doc["items"][8]);
         doc["items"][9]["back"] = std::move(part);
       }},
  };
  const std::size_t before = settled_slabs();
  unsigned seed = 300;
  for (const auto& c : cases) {
    {
      Value doc = read(document_text(++seed, 2000));
      Value other = read(document_text(seed + 1000, 2000));
      c.change(doc, other);
      other = nullptr;
      EXPECT_GT(pool::slabs_in_use(), before + 1) << c.name;
    }
    EXPECT_LE(pool::slabs_in_use(), before + 1) << c.name;
  }
}

TEST(JsonPool, ACopyOfADocumentIsIndependentOfIt) {
  Value doc = read(document_text(9, 300));
  const std::string text = to_compact(doc);
  Value copy = doc;
  copy["items"][0]["id"] = "changed";
  copy["items"].erase(1);
  EXPECT_EQ(to_compact(doc), text);
  doc = nullptr;
  churn(9);
  EXPECT_EQ(copy["items"][0]["id"], "changed");
  EXPECT_EQ(copy["items"].size(), 299u);
}

}  // namespace
}  // namespace kd::json

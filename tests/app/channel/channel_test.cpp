#include <gtest/gtest.h>

#include <fstream>

#include "app/channel/channel.hpp"
#include "app/frame/frame.hpp"
#include "app/schemes/schemes.hpp"
#include "cloud/outbox/outbox.hpp"
#include "clipboard/clipboard.hpp"
#include "app/harness.hpp"
#include "imaging/imaging.hpp"
#include "platform/update_signature.hpp"

namespace kd::app {
namespace {

using test::Harness;
using test::obj;

// Sends one request and waits for its reply. Work may be posted back to the shell's queue, which
// nothing else empties in a test, so this thread runs the queue between waits of 1 ms; blocking on
// the future alone could wait forever. A handler that does not reply keeps the loop going.
platform::SchemeResponse ipc(Harness& h, platform::SchemeRequest req) {
  // Shared because the callback may be kept and copied, while a promise can only be moved. It
  // takes one value: a second reply would make set_value throw.
  auto promise = std::make_shared<std::promise<platform::SchemeResponse>>();
  auto future = promise->get_future();
  handle_ipc(*h.dispatcher, std::move(req), [promise](platform::SchemeResponse r) { promise->set_value(std::move(r)); });
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) h.shell.run_pending();
  return future.get();
}

// A request as the main window's own page would send it. The path goes in still percent-encoded,
// and tests change the origin, method or window afterwards where those are the point.
platform::SchemeRequest post(std::string path, std::string body, std::string content_type = "application/json") {
  platform::SchemeRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers = {{"content-type", std::move(content_type)}, {"origin", "kdapp://localhost"}};
  r.window = "main";
  return r;
}

// Command errors come back as status 400 with a JSON string as the body, so the page can parse
// success and failure alike.
TEST(Channel, JsonReplyErrorAndNotFound) {
  Harness h;
  h.setup();
  auto ok = ipc(h, post("/desktop_portable", "{}"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "false");
  EXPECT_EQ(platform::header_value(ok.headers, "content-type"), "application/json");
  EXPECT_EQ(platform::header_value(ok.headers, "access-control-allow-origin"), "kdapp://localhost");

  // The %20 is decoded before the lookup, so the name asked for ends in a space and the message
  // shows two spaces before "not found".
  auto missing = ipc(h, post("/desktop_show%20", "{}"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"("Command desktop_show  not found")");

  auto bad_json = ipc(h, post("/desktop_portable", "{"));
  EXPECT_EQ(bad_json.status, 400);
  // The parser's wording is left open here; a leading quote is enough to show that the error is a
  // JSON string.
  EXPECT_EQ(bad_json.body.front(), '"');

  // An empty JSON body means no arguments.
  EXPECT_EQ(ipc(h, post("/desktop_portable", "")).body, "false");
}

// A body sent as application/octet-stream reaches the handler as raw_body with args unset. Headers
// and the window label are handed on unchanged, so a%20b.png arrives still encoded and decoding is
// left to the command.
TEST(Channel, RawBodyAndHeadersReachTheCall) {
  CommandTable table;
  table.add("import_bytes", Threading::task, [](const Context&, const Call& c) {
    json::Value v = json::Value::object();
    v["raw"] = c.raw_body.value_or("<none>");
    v["args"] = c.args.has_value();
    v["name"] = platform::header_value(c.headers, "x-name").value_or("");
    v["window"] = c.window;
    return Reply::json(v);
  });
  table.add("read_asset_bytes", Threading::task,
            [](const Context&, const Call& c) { return Reply::bytes(std::string("\0\xff", 2) + c.window); });
  // The table given here takes the place of the program's commands, so these names run the small
  // handlers above.
  Harness h(config::built_in(), std::move(table));
  // The length is given because a plain literal would end at the first zero byte and leave the
  // body empty.
  auto req = post("/import_bytes", std::string("\x00\x01", 2), "application/octet-stream");
  req.headers.emplace_back("x-name", "a%20b.png");
  req.window = "collector";
  auto r = ipc(h, req);
  EXPECT_EQ(r.status, 200);
  auto v = *json::parse(r.body);
  EXPECT_EQ(v["raw"], std::string("\x00\x01", 2));
  EXPECT_EQ(v["args"], false);
  EXPECT_EQ(v["name"], "a%20b.png");
  EXPECT_EQ(v["window"], "collector");

  auto bytes = ipc(h, post("/read_asset_bytes", "{}"));
  EXPECT_EQ(platform::header_value(bytes.headers, "content-type"), "application/octet-stream");
  // Two bytes from the handler and the four letters of the default window "main" make 6.
  EXPECT_EQ(bytes.body, std::string("\0\xffmain", 6));
}

// A body past its command's limit is refused before the command runs; a name that is no command
// takes only a small body; the limits of the program's own commands leave room for their largest
// arguments.
TEST(Channel, BodiesPastTheCommandsLimitAreRefusedBeforeItRuns) {
  CommandTable table;
  // Atomic and shared, since the handler is registered as a task and may run on another thread
  // than the one that reads the count.
  auto runs = std::make_shared<std::atomic<int>>(0);
  table.add(
      "small", Threading::task,
      [runs](const Context&, const Call&) {
        runs->fetch_add(1);
        return Reply::null();
      },
      10);
  Harness h(config::built_in(), std::move(table));
  struct Case {
    const char* path;
    std::size_t size;
    int status;
    const char* body;
  };
  // Limits are inclusive: 10 bytes pass and 11 do not. %61 is the letter a, so /sm%61ll must be
  // held to the limit of "small"; measuring by the undecoded name would give it the 64 KiB of an
  // unknown command. An unknown name within that size gets the ordinary "not found" error.
  const Case cases[] = {
      {"/small", 10, 200, "null"},
      {"/small", 11, 413, "payload too large"},
      {"/sm%61ll", 11, 413, "payload too large"},
      {"/unknown", 64 * 1024, 400, R"("Command unknown not found")"},
      {"/unknown", 64 * 1024 + 1, 413, "payload too large"},
  };
  // Sent as raw bytes, because a run of x is not JSON and would fail for another reason than its
  // size.
  for (const auto& c : cases) {
    auto r = ipc(h, post(c.path, std::string(c.size, 'x'), "application/octet-stream"));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.size;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.size;
    // A refusal carries the header as well; without it the web view would keep status and body
    // from the page.
    EXPECT_EQ(platform::header_value(r.headers, "access-control-allow-origin"), "kdapp://localhost");
  }
  // One run in all, from the row with 10 bytes: the refused ones were turned away before the
  // handler.
  EXPECT_EQ(runs->load(), 1);

  // A second harness, this time with the program's own commands and their limits.
  Harness program;
  const Dispatcher& d = *program.dispatcher;
  EXPECT_EQ(ipc_body_limit(d, "/save_workspace"), 64u * 1024 * 1024);
  EXPECT_EQ(ipc_body_limit(d, "/import_bytes"), 4 * kImportBytesLimit);
  EXPECT_EQ(ipc_body_limit(d, "/import_rgba"), 4 * kImportRgbaLimit);
  // Base64 turns 3 bytes into 4 characters, rounded up: (n + 2) / 3 * 4, so 4 bytes need 8. The 16
  // MiB on top leave room for the other arguments.
  EXPECT_GE(ipc_body_limit(d, "/copy_selection"), (clipboard::kMaxPngBytes + 2) / 3 * 4 + 16u * 1024 * 1024);
  // The name is given encoded, %3A being the colon, to show that the limit is looked up by the
  // decoded name here too.
  EXPECT_GE(ipc_body_limit(d, "/shell%3Aevent%3Aemit_to"), 64u * 1024 * 1024 / 3 * 4 + 1024 * 1024);
  EXPECT_EQ(ipc_body_limit(d, "/shell:window:set_title"), 64u * 1024 * 1024);
  EXPECT_EQ(ipc_body_limit(d, "/no_such_command"), 64u * 1024);
}

// "save_workspace" reads its own body: whatever the body, the reply and the stored document are
// the ones the whole parsed tree gives, with canvases of the last save set aside or not.
TEST(Channel, SaveWorkspaceBodiesAnswerAsTheWholeTreeDoes) {
  test::TempDir dir;
  Harness h;
  ASSERT_TRUE(h.setup_local_library(dir.path()));
  // The zoom is passed as text and pasted into the JSON, so a row can give a value the program
  // refuses, such as 0.
  auto canvas = [](int n, const std::string& name, const std::string& zoom = "1") {
    return R"({"id":"c)" + std::to_string(n) + R"(","name":")" + name +
           R"(","createdAt":"t","updatedAt":"t","viewport":{"zoom":)" + zoom + R"(,"x":0,"y":0.25},"items":[)" +
           R"({"type":"shape","shape":"path","id":"i","title":"","createdAt":"t","x":1,"y":2,"width":3,"height":4,"points":[0,1.0,0.5,0.125]}]})";
  };
  auto body = [](const std::string& canvases, const std::string& key = "workspace") {
    return R"({")" + key + R"(":{"schemaVersion":4,"activeProjectId":"c0","projects":[)" + canvases + "]}}";
  };
  // Reads the workspace back through the load command and writes it in compact form, so it can be
  // compared as text with what whole makes of a body.
  auto stored = [&h] {
    auto loaded = h.call("load_workspace", obj("{}"));
    return kd::json::to_compact((*kd::json::parse(loaded.data))["workspace"]);
  };
  auto whole = [](const std::string& text) { return kd::json::to_compact((*kd::json::parse(text))["workspace"]); };
  const std::string a = canvas(0, "A"), b = canvas(1, "B"), c = canvas(2, "C");
  // One save in a running sequence. A row starts from what the rows before it stored, so moving or
  // removing one changes what the later ones are expected to leave behind.
  struct Row {
    const char* name;
    std::string body;
    // Empty stands for the parser's own error text, which is worked out in the loop.
    std::string reply;     // the reply body
    std::string document;  // the body whose workspace is stored afterwards
  };
  const std::string first = body(a + "," + b + "," + c);
  const std::string changed = body(a + "," + canvas(1, "b") + "," + c);
  // The workspace in this body is complete and valid, and the fault comes after it. A reader that
  // stored the workspace as soon as it had read it would wrongly save.
  const std::string broken = changed + " x";
  // Refused rows name the document of the last accepted save, since a refusal must leave the store
  // untouched. The row with zoom 0 and the one with a repeated id have an unchanged canvas beside
  // the fault, so keeping canvases from the last save must not skip those checks. After the
  // escaped key two canvases remain, and the last row brings back the third.
  const std::vector<Row> rows = {
      {"first save", first, "null", first},
      {"one byte changed in the middle canvas", changed, "null", changed},
      {"a bad field beside kept canvases", body(a + "," + canvas(1, "b", "0") + "," + c), R"("画布缩放超出范围")", changed},
      {"a kept id given twice", body(a + "," + a + "," + c), R"("画布标识重复")", changed},
      {"a body that does not parse", broken, "", changed},
      {"an escaped key", body(a + "," + b, "work\\u0073pace"), "null", body(a + "," + b)},
      {"no workspace", body(a, "other"),
       R"("invalid args `workspace` for command `save_workspace`: command save_workspace missing required key workspace")",
       body(a + "," + b)},
      {"back to the first", first, "null", first},
  };
  for (const auto& row : rows) {
    auto r = ipc(h, post("/save_workspace", row.body));
    std::string expected = row.reply;
    if (expected.empty()) {
      expected.clear();
      // Errors are sent as JSON strings, so the parser's message has to be quoted and escaped
      // before it is compared.
      kd::json::write_string(kd::json::parse(row.body).error(), expected);
    }
    EXPECT_EQ(r.body, expected) << row.name;
    // The status follows from the reply: "null" is success, and other expected texts here are
    // errors.
    EXPECT_EQ(r.status, expected == "null" ? 200 : 400) << row.name;
    // Checked after refused saves as well, where a partly written workspace would show.
    EXPECT_EQ(stored(), whole(row.document)) << row.name;
  }
}

// The account workspace's saves read the body the same way: canvases kept from the last save
// (local or account) are neither read nor described again, and every reply, stored workspace and
// outbox record is the one the whole parsed tree gives. Either a local save comes first (its
// canvases kept, not yet described), or nothing is kept and the first account save reads each
// canvas alone, its text then written into the body's buffer with the workspace's around it.
TEST(Channel, AccountSaveBodiesAnswerAsTheWholeTreeDoes) {
  // Both starting points run the same rows, since what was kept before the first account save
  // decides which way the canvases are read.
  for (const bool local_first : {true, false}) {
    SCOPED_TRACE(local_first ? "after a local save" : "nothing kept before");
    constexpr const char* kAccount = "account_0b8f4d55-2f0a-4c0e-9d4e-2b7a1f3c9e10";
    const std::string ids[] = {"3f1c2b4a-5d6e-4f70-8a9b-0c1d2e3f4a5b", "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d",
                               "9e8d7c6b-5a49-4838-a726-150f4e3d2c1b"};
    // Numbers 0 to 2 take the canonical ids above. Number 3 gets an id that is not in that form,
    // which the row with canvas "D" uses to have the outbox refuse a save.
    auto canvas = [&](int n, const std::string& name, const std::string& zoom = "1") {
      const std::string id = n < 3 ? ids[n] : "Not-A-Canonical-Id";
      return R"({"id":")" + id + R"(","name":")" + name +
             R"(","createdAt":"t","updatedAt":"t","viewport":{"zoom":)" + zoom + R"(,"x":0,"y":0.25},"items":[)" +
             R"({"type":"shape","shape":"path","id":"i","title":"","createdAt":"t","x":1,"y":2,"width":3,"height":4,"points":[0,1.0,0.5,0.125]}]})";
    };
    // The default tail carries generation 3, the one both harnesses enter the account workspace
    // with below. The local save passes an empty tail, as it has no generation to match.
    auto body = [&](const std::string& canvases, const std::string& tail = R"(,"expectedGeneration":3)") {
      return R"({"workspace":{"schemaVersion":4,"activeProjectId":")" + ids[0] + R"(","projects":[)" + canvases + "]}" +
             tail + "}";
    };
    const std::string a = canvas(0, "A"), b = canvas(1, "B"), c = canvas(2, "C");
    const std::string first = body(a + "," + b + "," + c);

    // `h` takes the bodies through the channel; `whole` gets each as a parsed tree.
    test::TempDir dir, whole_dir;
    Harness h, whole;
    ASSERT_TRUE(h.setup_local_library(dir.path()));
    ASSERT_TRUE(whole.setup_local_library(whole_dir.path()));
    // A local save first: its canvases are kept, but not yet described for the outbox.
    if (local_first) {
      // Only `h` gets this save. `whole` starts without it, so a difference caused by canvases
      // kept from the local save shows up in the comparison.
      ASSERT_EQ(ipc(h, post("/save_workspace", body(a + "," + b + "," + c, ""))).body, "null");
    }
    ASSERT_TRUE(h.enter_account_workspace(3));
    ASSERT_TRUE(whole.enter_account_workspace(3));

    // The outbox as text: the stored workspace, then each record's versions, latest description and
    // pending change (its random mutation id left out).
    auto outbox_state = [&](const std::filesystem::path& data) {
      // Opens the outbox in the data folder on its own rather than asking the harness, so the
      // comparison covers what was really stored.
      auto box = outbox::SqliteOutbox::open(data, kAccount);
      if (!box) return "open: " + box.error();
      auto workspace = box->load_workspace();
      auto records = box->list();
      if (!workspace || !records) return std::string("unreadable");
      // A workspace not yet saved reads as "none", which keeps it apart from an outbox that cannot
      // be read.
      std::string out = workspace->has_value() ? json::to_compact(**workspace) : "none";
      for (const auto& r : *records) {
        // A line reads id, "v", local version, "/", acknowledged version, then the description;
        // "v3/1" is a canvas at version 3 whose version 1 was acknowledged.
        out += "\n" + r.canvas_id + " v" + std::to_string(r.local_version) + "/" + std::to_string(r.acknowledged_version) +
               " " + r.latest.to_json();
        if (r.pending) out += " pending v" + std::to_string(r.pending->local_version) + " " + r.pending->snapshot.to_json();
      }
      return out;
    };
    // Enables each canvas and acknowledges its first pending change, so later rows work on
    // canvases that have an acknowledged version. The lambda returns nothing because ASSERT_TRUE
    // leaves by a plain return, which a function with a result could not compile.
    auto link_all = [&](const std::filesystem::path& data) {
      auto box = outbox::SqliteOutbox::open(data, kAccount);
      ASSERT_TRUE(box);
      for (const auto& id : ids) {
        auto record = box->enable_project(id);
        ASSERT_TRUE(record) << outbox::message(record.error());
        // The mutation id is random, so it has to be taken from the record just returned.
        ASSERT_TRUE(box->acknowledge(id, record->pending->mutation_id, "r1"));
      }
    };

    const std::string changed = body(a + "," + canvas(1, "b") + "," + c);
    struct Row {
      const char* name;
      std::string body;
    };
    // Accepted and refused saves alternate on purpose: the refused ones follow a change, and the
    // last row then shows that they left neither the kept canvases nor the outbox in a state that
    // spoils the next save.
    const std::vector<Row> rows = {
        {"the canvases of the local save", first},
        {"one canvas changed", changed},
        {"a bad field beside kept canvases", body(a + "," + canvas(1, "b", "0") + "," + c)},
        {"a kept canvas given twice", body(a + "," + a + "," + c)},
        {"a canvas the outbox refuses beside kept ones", body(a + "," + canvas(1, "b") + "," + c + "," + canvas(3, "D"))},
        {"a body that does not parse", changed + " x"},
        {"back to the first", first},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      auto r = ipc(h, post("/save_workspace", row.body));
      // Parsed here for the comparison: when this fails the error text itself is expected, and
      // `whole` gets no call for that row.
      auto tree = json::parse(row.body);
      std::string expected;
      if (!tree) {
        json::write_string(tree.error(), expected);
      } else {
        // The command is given the finished tree and so does not read the body's bytes itself. Its
        // reply is the measure for the one that came through the channel.
        Reply reply = whole.call("save_workspace", *tree);
        if (reply.is_error()) {
          json::write_string(reply.data, expected);
        } else {
          expected = reply.data;
        }
      }
      EXPECT_EQ(r.body, expected) << row.name;
      EXPECT_EQ(outbox_state(dir.path()), outbox_state(whole_dir.path())) << row.name;
      // Linking waits for the first save, when the canvases have been stored, and is done in both
      // folders; linking one alone would make the states differ from here on.
      if (i == 0) {
        link_all(dir.path());
        link_all(whole_dir.path());
      }
    }
    // The middle canvas changed twice after it was acknowledged at version 1.
    EXPECT_NE(outbox_state(dir.path()).find(ids[1] + " v3/1 "), std::string::npos) << outbox_state(dir.path());
  }
}

// The command asked for is desktop_exit because running it would leave a trace: an exit code in
// the shell. Its absence after each request shows that the refusal came before the command.
TEST(Channel, ForeignOriginsAndOtherMethodsAreRefused) {
  Harness h;
  h.setup();
  auto req = post("/desktop_exit", "{}");
  // Replaces the whole header list, so the foreign origin is the one the handler sees.
  req.headers = {{"content-type", "application/json"}, {"origin", "https://evil.example"}};
  EXPECT_EQ(ipc(h, req).status, 403);
  EXPECT_FALSE(h.shell.exit_code());
  auto get = post("/desktop_exit", "{}");
  get.method = "GET";
  EXPECT_EQ(ipc(h, get).status, 405);
  EXPECT_FALSE(h.shell.exit_code());
  auto options = post("/desktop_exit", "");
  // OPTIONS is the browser's preflight question. It is answered with 204 and the allowed origin,
  // and the command named in the path must not run.
  options.method = "OPTIONS";
  auto pre = ipc(h, options);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(platform::header_value(pre.headers, "access-control-allow-origin"), "kdapp://localhost");
  EXPECT_FALSE(h.shell.exit_code());
}

// An event sent with emit is recorded for "*", meaning all windows, and one sent with emit_to for
// its target alone. Payloads arrive as JSON text, so the string ok keeps its quotes.
TEST(ShellServices, EventsRefuseNativeNamesAndReachTheirTargets) {
  Harness h;
  h.shell.add_window("collector");
  EXPECT_EQ(h.call("shell:event:emit", obj(R"({"event":"collector-drop","payload":{"a":[1]}})"), "collector").data,
            "null");
  EXPECT_EQ(h.call("shell:event:emit_to", obj(R"({"target":"main","event":"collector-status","payload":"ok"})"),
                   "collector")
                .data,
            "null");
  auto events = h.shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window, "*");
  EXPECT_EQ(events[0].payload, R"({"a":[1]})");
  EXPECT_EQ(events[1].window, "main");
  EXPECT_EQ(events[1].payload, R"("ok")");

  // Names the shell sends itself may not be sent by a page, or a page could pass for the shell.
  // They are refused by whole name and not by prefix: "collector-drop" and "collector-status" went
  // through above although other names starting with "collector-" are refused here.
  for (const char* name : {"desktop-open-canvas", "desktop-quit-request", "collector-action", "collector-canvas",
                           "collector-native-move", "collector-hover"}) {
    auto r = h.call("shell:event:emit", json::Value{{"event", name}}, "main");
    ASSERT_TRUE(r.is_error()) << name;
    EXPECT_EQ(r.data, std::string("event `") + name + "` is reserved for the shell");
  }
  EXPECT_TRUE(h.call("shell:event:emit", obj(R"({"event":"bad name"})")).is_error());
  // Still the two events from the start, so the refused ones were not delivered.
  EXPECT_EQ(h.shell.events().size(), 2u);
}

// The same service is tried from different windows, so the label alone decides. "stranger" is a
// label that was not added to the shell, and it is refused even the services the collector may
// use.
TEST(ShellServices, PermissionsFollowTheWindowLabel) {
  Harness h;
  h.shell.add_window("collector");
  struct Case {
    const char* service;
    const char* args;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"shell:opener:open_url", R"({"url":"https://example.com/"})", "main", true},
      {"shell:opener:open_url", R"({"url":"https://example.com/"})", "collector", false},
      {"shell:opener:open_url", R"({"url":"https://example.com/"})", "stranger", false},
      {"shell:window:hide", "{}", "main", true},
      {"shell:window:hide", "{}", "collector", false},
      {"shell:window:close", "{}", "collector", false},
      {"shell:process:restart", "{}", "collector", false},
      {"shell:app:info", "{}", "collector", true},
      {"shell:app:info", "{}", "stranger", false},
      {"shell:event:emit", R"({"event":"x"})", "collector", true},
      {"shell:event:emit", R"({"event":"x"})", "stranger", false},
  };
  for (const auto& tc : cases) {
    auto r = h.call(tc.service, obj(tc.args), tc.window);
    EXPECT_EQ(!r.is_error(), tc.allowed) << tc.service << " from " << tc.window << ": " << r.data;
    if (!tc.allowed) {
      // Adding 6 to the pointer skips "shell:", so "shell:window:hide" appears in the message as
      // "window:hide".
      EXPECT_EQ(r.data, std::string("shell service `") + (tc.service + 6) + "` is not allowed for window `" +
                            tc.window + "`");
    }
  }
  // One address from three attempts: the collector's and the stranger's calls did not reach the
  // opener.
  EXPECT_EQ(h.opener.opened(), std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(h.shell.restarts(), 0);
  // A service that does not exist is an error too, even with an empty argument object.
  EXPECT_TRUE(h.call("shell:nope", obj("{}")).is_error());
}

// Pinning and moving reach the calling window's shell; pinning is the main window's alone, and
// its value must be a boolean.
TEST(ShellServices, AlwaysOnTopAndDraggingActOnTheCallingWindow) {
  Harness h;
  h.shell.add_window("collector");
  // Calls that succeed are checked by their reply here and by their effect in the list at the end,
  // which keeps the order they were made in.
  EXPECT_EQ(h.call("shell:window:set_always_on_top", obj(R"({"alwaysOnTop":true})"), "main").data, "null");
  EXPECT_EQ(h.call("shell:window:set_always_on_top", obj(R"({"alwaysOnTop":false})"), "main").data, "null");
  EXPECT_EQ(h.call("shell:window:start_dragging", obj("{}"), "main").data, "null");
  EXPECT_EQ(h.call("shell:window:start_dragging", obj("{}"), "collector").data, "null");

  auto refused = h.call("shell:window:set_always_on_top", obj(R"({"alwaysOnTop":true})"), "collector");
  EXPECT_TRUE(refused.is_error());
  EXPECT_EQ(refused.data, "shell service `window:set_always_on_top` is not allowed for window `collector`");
  // No conversion takes place: the string "true", the number 1 and null are refused like a missing
  // key, and the message must name the argument.
  for (const char* args : {"{}", R"({"alwaysOnTop":"true"})", R"({"alwaysOnTop":1})", R"({"alwaysOnTop":null})"}) {
    auto r = h.call("shell:window:set_always_on_top", obj(args), "main");
    EXPECT_TRUE(r.is_error()) << args;
    EXPECT_NE(r.data.find("`alwaysOnTop`"), std::string::npos) << r.data;
  }
  // Four actions for four accepted calls. The refused ones leave no entry, and the two drags show
  // that the window acted on is the one that called.
  EXPECT_EQ(h.shell.window_actions(),
            (std::vector<std::string>{"main:always_on_top=true", "main:always_on_top=false", "main:start_dragging",
                                      "collector:start_dragging"}));
}

// The main window's page holds its window's tooltips off while it shows a menu or a dialog they
// would cover, and lets them show again; the value must be a boolean, and the collector's page
// has no say.
TEST(ShellServices, TooltipsAreHeldOffByTheMainWindowsPage) {
  Harness h;
  h.shell.add_window("collector");
  EXPECT_EQ(h.call("shell:window:set_tooltips", obj(R"({"shown":false})"), "main").data, "null");
  EXPECT_EQ(h.call("shell:window:set_tooltips", obj(R"({"shown":true})"), "main").data, "null");
  // The arguments are valid here, so the refusal comes from the window label alone.
  auto refused = h.call("shell:window:set_tooltips", obj(R"({"shown":false})"), "collector");
  EXPECT_EQ(refused.data, "shell service `window:set_tooltips` is not allowed for window `collector`");
  // As with pinning, text and numbers are not taken for booleans; 0 does not mean false.
  for (const char* args : {"{}", R"({"shown":"false"})", R"({"shown":0})"}) {
    auto r = h.call("shell:window:set_tooltips", obj(args), "main");
    EXPECT_TRUE(r.is_error()) << args;
    EXPECT_NE(r.data.find("`shown`"), std::string::npos) << r.data;
  }
  // Neither the collector's call nor the ones with bad values add an action.
  EXPECT_EQ(h.shell.window_actions(), (std::vector<std::string>{"main:tooltips=false", "main:tooltips=true"}));
}

// The main window's interface shows the application menu in its own language.
TEST(ShellServices, AppMenuTextsFollowTheMainWindow) {
  Harness h;
  h.setup();
  h.shell.add_window("collector");
  ASSERT_TRUE(h.shell.app_menu());
  // The English text stands in the menu after setup, before a page has sent its own.
  EXPECT_EQ(h.shell.app_menu()->about_label, "About KelpDawn");
  const auto labels = obj(R"({"title":"岚苇","about":"关于岚苇","quit":"退出岚苇"})");
  EXPECT_EQ(h.call("shell:menu:set_app_labels", labels, "main").data, "null");
  EXPECT_EQ(h.shell.app_menu()->title, "岚苇");
  EXPECT_EQ(h.shell.app_menu()->about_label, "关于岚苇");
  EXPECT_EQ(h.shell.app_menu()->quit.label, "退出岚苇");
  // Only the label changes. The id stays, because it is what identifies the item when it is
  // chosen.
  EXPECT_EQ(h.shell.app_menu()->quit.id, "workspace-quit");

  auto from_collector = h.call("shell:menu:set_app_labels", obj(R"({"title":"x","about":"y","quit":"z"})"), "collector");
  EXPECT_TRUE(from_collector.is_error());
  EXPECT_EQ(h.shell.app_menu()->title, "岚苇");
  // With one text missing the call is refused as a whole, and the menu keeps the earlier label
  // rather than an empty one.
  auto missing = h.call("shell:menu:set_app_labels", obj(R"({"title":"x","about":"y"})"), "main");
  EXPECT_TRUE(missing.is_error());
  EXPECT_NE(missing.data.find("`quit`"), std::string::npos) << missing.data;
  EXPECT_EQ(h.shell.app_menu()->quit.label, "退出岚苇");

  // The language the texts are in, when the page names it, is the language of the shell's own
  // native texts; texts without it leave that as it was.
  EXPECT_EQ(h.shell.app_menu_language(), "");
  const auto traditional = obj(R"({"title":"岚苇","about":"關於岚苇","quit":"結束岚苇","language":"zh-TW"})");
  EXPECT_EQ(h.call("shell:menu:set_app_labels", traditional, "main").data, "null");
  EXPECT_EQ(h.shell.app_menu_language(), "zh-TW");
  // The same labels without a language again: the menu texts change, while zh-TW stays in force.
  EXPECT_EQ(h.call("shell:menu:set_app_labels", labels, "main").data, "null");
  EXPECT_EQ(h.shell.app_menu_language(), "zh-TW");
  // The language may be left out but not be of another type, so the number 1 fails the call and
  // leaves the stored language alone.
  auto not_text = h.call("shell:menu:set_app_labels", obj(R"({"title":"x","about":"y","quit":"z","language":1})"), "main");
  EXPECT_TRUE(not_text.is_error());
  EXPECT_EQ(h.shell.app_menu_language(), "zh-TW");
}

TEST(ShellServices, OpenerTakesOnlyWebMailAndPhoneAddresses) {
  Harness h;
  // The last address is in capitals because schemes are compared without regard to case.
  for (const char* url : {"http://a.example/x", "https://a.example", "mailto:a@b.example", "tel:+123", "HTTPS://A.EXAMPLE"}) {
    EXPECT_FALSE(h.call("shell:opener:open_url", json::Value{{"url", url}}).is_error()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://a.example/", "javascript:alert(1)", "kelpdawn://open?canvas=a",
                          "https:///etc", "http://a b", "smb://host/share", "", "mailto:"}) {
    auto r = h.call("shell:opener:open_url", json::Value{{"url", url}});
    EXPECT_TRUE(r.is_error()) << url;
  }
  // Five accepted addresses, so no refused one was passed on to the opener.
  EXPECT_EQ(h.opener.opened().size(), 5u);
}

// Gives each test a fresh folder in which only "assets" is in scope. Around it lie the things a
// scope check could wrongly let through: a folder whose name begins with the same letters, a file
// beside the allowed folder, and a link inside it that points out.
class AssetScheme : public ::testing::Test {
 protected:
  test::TempDir dir;
  platform::AssetScope scope;
  std::string origin = "kdapp://localhost";

  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "assets");
    std::filesystem::create_directories(dir.path() / "assets2");
    std::ofstream(dir.path() / "assets" / "a.png", std::ios::binary) << "0123456789";
    std::ofstream(dir.path() / "assets2" / "b.png", std::ios::binary) << "secret";
    std::ofstream(dir.path() / "outside.txt", std::ios::binary) << "secret";
    std::filesystem::create_symlink(dir.path() / "outside.txt", dir.path() / "assets" / "link.png");
    ASSERT_TRUE(scope.allow_directory(dir.path() / "assets"));
  }

  // Asks for a file the way a page does, with the whole absolute path encoded as one segment:
  // /tmp/a.png becomes /%2Ftmp%2Fa.png. Dots are left as they are, so a ".." in the path reaches
  // the handler.
  platform::SchemeResponse get(const std::filesystem::path& p, std::optional<std::string> range = std::nullopt,
                               std::string method = "GET", std::string query = "") {
    platform::SchemeRequest r;
    r.method = std::move(method);
    r.query = std::move(query);
    std::string encoded;
    // Unsigned, because isalnum must not be given a negative value, and a byte above 7F would
    // otherwise be widened with its sign and print as more than two digits.
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the closing zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        encoded += buf;
      }
    }
    r.path = "/" + encoded;
    if (range) r.headers.emplace_back("range", *range);
    return asset_response(scope, origin, r);
  }
};

TEST_F(AssetScheme, ServesFilesInsideTheScope) {
  auto r = get(dir.path() / "assets" / "a.png");
  EXPECT_EQ(r.status, 200);
  // A whole file is answered as a reference with a length, not as bytes in the body.
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->length, 10u);
  EXPECT_EQ(platform::header_value(r.headers, "content-type"), "image/png");
  EXPECT_EQ(platform::header_value(r.headers, "accept-ranges"), "bytes");
  // HEAD gives the headers of a GET, the length of 10 included, but no file to send.
  auto head = get(dir.path() / "assets" / "a.png", std::nullopt, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.file);
  EXPECT_EQ(platform::header_value(head.headers, "content-length"), "10");
}

// The file holds the ten bytes 0 to 9, so positions and contents match. An end past the file is
// cut back to 9; "-3" means the last three bytes, from 10 - 3 = 7; a start at 10 lies past the
// last byte and gives 416. Several ranges or another unit than bytes are ignored, and the whole
// file is served with 200.
TEST_F(AssetScheme, RangesAnswer206Or416) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    // Null where the row makes no statement about the header.
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "", nullptr},
      {"items=0-1", 200, "", nullptr},
  };
  for (const auto& tc : cases) {
    auto r = get(dir.path() / "assets" / "a.png", tc.range);
    EXPECT_EQ(r.status, tc.status) << tc.range;
    // The body is compared for partial replies alone, since a full reply carries its content in
    // the file field.
    if (tc.status == 206) {
      EXPECT_EQ(r.body, tc.body) << tc.range;
    }
    if (tc.content_range) {
      EXPECT_EQ(platform::header_value(r.headers, "content-range"), tc.content_range) << tc.range;
    }
  }
}

// 403 stands for paths outside the scope and 404 for missing files inside it. The link and the
// ".." path begin with the allowed folder but lead elsewhere, so comparing the text of the path
// would not be enough.
TEST_F(AssetScheme, RefusesPathsOutsideTheScope) {
  EXPECT_EQ(get(dir.path() / "assets2" / "b.png").status, 403);  // a sibling sharing the prefix
  EXPECT_EQ(get(dir.path() / "outside.txt").status, 403);
  EXPECT_EQ(get(dir.path() / "assets" / "link.png").status, 403);  // a link leading out
  EXPECT_EQ(get(dir.path() / "assets" / ".." / "outside.txt").status, 403);
  EXPECT_EQ(get(dir.path() / "assets").status, 403);  // the folder itself
  EXPECT_EQ(get(dir.path() / "assets" / "missing.png").status, 404);
  EXPECT_EQ(get("relative/a.png").status, 403);
  // The file exists and is in scope, which leaves the method as the reason for the refusal.
  EXPECT_EQ(get(dir.path() / "assets" / "a.png", std::nullopt, "POST").status, 405);
}

TEST_F(AssetScheme, OutsideTheScopeExistingAndMissingAnswerAlike) {
  // Whatever lies outside the scope, the answer is the same: it tells nothing about the machine.
  const std::filesystem::path outside[] = {
      dir.path() / "outside.txt",           dir.path() / "missing.txt",
      dir.path() / "missing" / "deeper.png", "/nonexistent-folder/a.png",
      dir.path() / "assets2" / "b.png",     dir.path() / "assets2" / "missing.png",
      dir.path() / "assets" / "link.png",   dir.path() / "assets" / ".." / "missing.txt",
  };
  for (const auto& p : outside) EXPECT_EQ(get(p).status, 403) << p;
  // Inside the scope a missing file may be reported as missing, even when its folder does not
  // exist either.
  EXPECT_EQ(get(dir.path() / "assets" / "missing" / "deeper.png").status, 404);
}

// A picture's reduced copy is made from what its bytes are, whatever its name says: a medium is
// imported by its name, and a PNG saved as .jpg is still shown. Bytes of no picture are served as
// they are, for the web view to show or refuse.
TEST_F(AssetScheme, RenditionsReadThePictureTheBytesHold) {
  // Four bytes for each pixel: 300 * 200 * 4 = 240000.
  std::vector<std::uint8_t> pixels(300 * 200 * 4, 0x80);
  auto png = imaging::encode_png(300, 200, pixels);
  ASSERT_TRUE(png);
  const std::string png_bytes(png->begin(), png->end());
  struct Row {
    std::string name;
    std::string bytes;
    int status;
    std::string type;
    // Tells which form the reply takes: a reduced copy is made in memory and comes in the body, an
    // untouched file comes as a file reference.
    bool reduced;
  };
  const std::vector<Row> rows = {
      {"right.png", png_bytes, 200, "image/png", true},
      {"saved-as.jpg", png_bytes, 200, "image/png", true},
      {"saved-as.webp", png_bytes, 200, "image/png", true},
      {"notes.png", "a text file, renamed", 200, "image/png", false},
  };
  for (const auto& row : rows) {
    std::ofstream(dir.path() / "assets" / row.name, std::ios::binary) << row.bytes;
    // Asks for a copy 64 pixels wide. The picture is 300 wide, so a reply that was not reduced
    // would fail the width check below.
    auto r = get(dir.path() / "assets" / row.name, std::nullopt, "GET", "rendition=64");
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    // The PNG saved as .jpg or .webp is announced as image/png, the type of the copy that is sent.
    // The text file gets the same type from its name, as its bytes are no picture.
    EXPECT_EQ(platform::header_value(r.headers, "content-type"), row.type) << row.name;
    if (row.reduced) {
      imaging::MemorySource source(r.body);
      // Reads the size from the reply's own header, which also shows that the copy is a PNG.
      auto size = imaging::read_header(imaging::Format::png, source);
      ASSERT_TRUE(size) << row.name;
      EXPECT_EQ(size->width, 64u) << row.name;
    } else {
      ASSERT_TRUE(r.file) << row.name;
      EXPECT_EQ(r.file->length, row.bytes.size()) << row.name;
    }
  }
}

// The update key the build was given (KD_UPDATE_PUBLIC_KEY): none, or one the updater can verify
// packages with. The build refuses a key of the wrong shape; this also reads the key inside it.
TEST(BuiltInConfiguration, UpdateKeyIsNoneOrAKeyTheUpdaterReads) {
  const std::string& key = config::built_in().updater.public_key;
  // A build without a key is a valid one, so the test is skipped rather than failed.
  if (key.empty()) GTEST_SKIP() << "built without an update signing key";
  EXPECT_EQ(key.size(), 152u);
  // A text of the right length can still hold a key that cannot be read, so it is parsed as well.
  auto parsed = platform::parse_update_key(key);
  EXPECT_TRUE(parsed) << parsed.error();
}

// The data directory is handed in by the caller and put in place of $APPDATA, so the built-in
// pattern becomes /data/app/assets.
TEST(ConfiguredScope, ResolvesTheDataDirectory) {
  platform::AssetScope scope;
  ASSERT_TRUE(apply_configured_scope(config::built_in().asset_scope, "/data/app", scope));
  EXPECT_EQ(scope.roots(), std::vector<std::filesystem::path>{"/data/app/assets"});
  // Refused in turn: a path outside the data directory, one that climbs out with "..", a pattern
  // ending in a single star, and the data directory as a whole.
  for (const char* bad : {"/etc/**", "$APPDATA/../x/**", "$APPDATA/assets/*", "$APPDATA/**"}) {
    platform::AssetScope other;
    EXPECT_FALSE(apply_configured_scope({bad}, "/data/app", other)) << bad;
    // A refused pattern must leave the scope empty and not partly opened.
    EXPECT_TRUE(other.roots().empty()) << bad;
  }
}

TEST(PageScheme, ServesTheInterfaceWithThePolicy) {
  auto config = config::built_in();
  platform::SchemeRequest req;
  req.method = "GET";
  req.path = "/index.html";
  platform::SchemeResponse got;
  // The reply is read straight after the call, so the handler has to answer before it returns;
  // there is no queue to run here as there is in ipc.
  handle_page(config, req, [&](platform::SchemeResponse r) { got = std::move(r); });
  EXPECT_EQ(got.status, 200);
  // The policy must be the configured one, unchanged, since it is what limits the page's scripts
  // and connections.
  EXPECT_EQ(platform::header_value(got.headers, "content-security-policy"), config.content_security_policy);
  EXPECT_NE(got.body.find("<div id=\"root\">"), std::string::npos);
  // The bare root is served too, so the page can be opened without naming index.html.
  req.path = "/";
  handle_page(config, req, [&](platform::SchemeResponse r) { got = std::move(r); });
  EXPECT_EQ(got.status, 200);
  req.path = "/missing.js";
  handle_page(config, req, [&](platform::SchemeResponse r) { got = std::move(r); });
  EXPECT_EQ(got.status, 404);
}

TEST(CloudAssetScheme, AnswersUnavailableWithoutASessionRuntime) {
  AppState state;
  // The cloud part of the state holds an error instead of a running session, as after a failed
  // start.
  state.cloud = fail("cloud_state_failed");
  std::promise<platform::SchemeResponse> p;
  platform::SchemeRequest req;
  req.method = "GET";
  req.path = "/1/x";
  handle_cloudasset(&state, "kdapp://localhost", req, [&](platform::SchemeResponse r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  EXPECT_EQ(r.status, 503);
  // The whole header list is compared. With no-store the web view does not keep the 503 and asks
  // again next time.
  EXPECT_EQ(r.headers, (platform::Headers{{"Cache-Control", "no-store"}}));
  EXPECT_EQ(r.body, "");
  // Neither a body nor a stream may come with the failure, so the page gets the status and nothing
  // to read.
  EXPECT_FALSE(r.stream);
}

}  // namespace
}  // namespace kd::app

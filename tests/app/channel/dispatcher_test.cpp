/*
 * Checks how named commands reach their handlers and what comes back, first through tables built
 * by hand and then through the real desktop commands. A test either calls through the harness and
 * reads the reply, or hands a Call and a reply callback to the dispatcher to watch the thread and
 * the moment of the reply. Handlers and callbacks report through locals captured by reference, so
 * a test waits for the reply before it reads what a task wrote. Tables are filled first and then
 * moved into the harness.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/channel/dispatcher.hpp"
#include "app/harness.hpp"

namespace kd::app {
namespace {

using test::Harness;
using test::obj;

// The commands that must run on the main thread, as the product fixes them; the registration
// decides, and this list checks it.
const std::vector<std::string_view>& synchronous_commands() {
  // The views point at string literals, so they stay valid for the whole run; a view of a
  // temporary string would not.
  static const std::vector<std::string_view> names = {
      "desktop_show",
      "desktop_exit",
      "desktop_channel",
      "desktop_portable",
      "desktop_autostart",
      "desktop_reopen_after_update",
      "desktop_take_open_canvas",
      "get_install_language",
      "get_system_language",
      "cloud_device_hint",
      "set_mac_window_presentation",
      "desktop_collector_expand",
      "desktop_collector_canvas",
      "desktop_collector_refresh",
      "desktop_collector_settled",
      "cloud_auth_metadata",
      "cloud_auth_browser_cancel",
  };
  return names;
}

bool is_synchronous_command(std::string_view name) {
  const auto& names = synchronous_commands();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The exact name is called first to show that the command works, so the later errors come from the
// spelling alone. The variants cover case, a missing letter, whitespace at either end, a newline
// and the empty name.
TEST(Dispatcher, NamesMustMatchExactly) {
  Harness h;
  h.setup();
  EXPECT_FALSE(h.call("desktop_portable", obj("{}")).is_error());
  for (const char* name : {"desktop_portable ", "Desktop_Portable", "DESKTOP_PORTABLE", " desktop_portable",
                           "desktop_portabl", "desktop_portable\n", ""}) {
    Reply r = h.call(name, obj("{}"));
    ASSERT_TRUE(r.is_error()) << name;
    // The name is quoted back untrimmed: "desktop_portable " gives two spaces before "not found".
    EXPECT_EQ(r.data, std::string("Command ") + name + " not found");
  }
}

// Compares both ways for each registered name: a listed command registered as a task fails, and so
// does an unlisted one registered for the main thread. The count pins the list itself, so adding a
// synchronous command means changing the list and the number together.
TEST(Dispatcher, RegisteredThreadingMatchesTheFixedSynchronousSet) {
  CommandTable table = build_command_table();
  for (const auto& name : table.names()) {
    const Command* c = table.find(name);
    EXPECT_EQ(c->threading == Threading::main_thread, is_synchronous_command(name)) << name;
  }
  EXPECT_EQ(synchronous_commands().size(), 17u);
}

TEST(Dispatcher, SynchronousCommandsReplyBeforeDispatchReturnsOnTheCallingThread) {
  CommandTable table;
  std::thread::id ran_on;
  table.add("desktop_channel", Threading::main_thread, [&](const Context&, const Call&) {
    ran_on = std::this_thread::get_id();
    return Reply::json_text("\"x\"");
  });
  Harness h(config::built_in(), std::move(table));
  bool replied = false;
  Call c;
  c.name = "desktop_channel";
  // The callback writes plain locals without locking, which works because the body and the reply
  // both run on this thread before dispatch returns.
  EXPECT_TRUE(h.dispatcher->dispatch(c, [&](Reply r) {
    replied = true;
    EXPECT_EQ(r.data, "\"x\"");
  }));
  EXPECT_TRUE(replied);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Dispatcher, OtherCommandsRunAsTasksOffTheCallingThread) {
  CommandTable table;
  // Holds the body back until dispatch has returned. If the body ran on the calling thread, it
  // would spin here forever, since the release comes after the dispatch.
  std::atomic<bool> release{false};
  table.add("load_workspace", Threading::task, [&](const Context&, const Call&) {
    while (!release) std::this_thread::yield();
    // A thread id has no direct conversion to a string, so its hash travels back as the reply
    // text.
    return Reply::json_text(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  });
  Harness h(config::built_in(), std::move(table));
  std::promise<Reply> promise;
  Call c;
  c.name = "load_workspace";
  // The dispatcher returns while the body still waits.
  EXPECT_TRUE(h.dispatcher->dispatch(c, [&](Reply r) { promise.set_value(std::move(r)); }));
  release = true;
  Reply r = promise.get_future().get();
  EXPECT_NE(r.data, std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
}

TEST(Dispatcher, ABodyThatThrowsRepliesItsDescription) {
  CommandTable table;
  // The return type is spelled out because a lambda that only throws would otherwise deduce void.
  table.add("desktop_show", Threading::main_thread,
            [](const Context&, const Call&) -> Reply { throw std::runtime_error("boom"); });
  table.add("list_backups", Threading::task, [](const Context&, const Call&) -> Reply { throw std::runtime_error("bang"); });
  Harness h(config::built_in(), std::move(table));
  EXPECT_EQ(h.call("desktop_show", obj("{}")).data, "boom");
  EXPECT_EQ(h.call("list_backups", obj("{}")).data, "bang");
}

// A command that takes its call over gets the very body the channel received, on either thread
// (not a copy: the command lets it go once read); called through `handler`, it gets a copy and the
// caller's call stays whole.
TEST(Dispatcher, ACommandThatTakesItsCallOverGetsTheBodyItself) {
  // Long enough that std::string keeps it on the heap, where a move hands over the same buffer. A
  // short string may sit inside the object itself, and its address would change with each move.
  const std::string sent(4096, 'x');
  for (const Threading threading : {Threading::main_thread, Threading::task}) {
    const char* name = threading == Threading::main_thread ? "desktop_show" : "save_workspace";
    SCOPED_TRACE(name);
    std::atomic<const char*> received{nullptr};
    CommandTable table;
    table.add_owning(name, threading, [&](const Context&, Call call) {
      received = call.raw_body ? call.raw_body->data() : nullptr;
      std::string body = std::move(*call.raw_body);
      return Reply::json_text(std::to_string(body.size()));
    });
    Harness h(config::built_in(), std::move(table));
    Call c;
    c.name = name;
    c.raw_body = sent;
    // Taken before the call is moved away. The address is later compared but not read through, as
    // the body that owned it is gone by then.
    const char* bytes = c.raw_body->data();
    std::promise<Reply> promise;
    // The move is needed for the addresses to match, since passing `c` itself would copy the body.
    // The assertion stops the test when the call is refused; otherwise the wait below would never
    // end.
    ASSERT_TRUE(h.dispatcher->dispatch(std::move(c), [&](Reply r) { promise.set_value(std::move(r)); }));
    EXPECT_EQ(promise.get_future().get().data, "4096");
    EXPECT_EQ(received.load(), bytes);

    Call kept;
    kept.name = name;
    kept.raw_body = sent;
    const Command* command = h.dispatcher->table().find(name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->handler(Context{}, kept).data, "4096");
    // The handler empties the body it is given, so an unchanged `kept` shows that it worked on a
    // copy.
    EXPECT_EQ(kept.raw_body, sent);
  }
}

// For an unknown name dispatch returns false and leaves the callback uncalled, so answering falls
// to the caller.
TEST(Dispatcher, UnknownNameRunsNothingAndIsNotHandled) {
  Harness h;
  bool replied = false;
  Call c;
  c.name = "desktop_show ";
  EXPECT_FALSE(h.dispatcher->dispatch(c, [&](Reply) { replied = true; }));
  EXPECT_FALSE(replied);
  EXPECT_FALSE(h.shell.shown("main"));
}

// While the program opens its state off the main thread, the page's calls wait for it: none runs
// without the state, and once it is registered they run in the order they came, the main-thread ones
// on the registering thread.
TEST(Dispatcher, HeldCallsRunWithTheStateOnceItIsRegistered) {
  CommandTable table;
  // Guards `ran`, which is appended to from the registering thread and from the task's thread.
  std::mutex mutex;
  std::vector<std::string> ran;
  std::thread::id sync_thread;
  auto record = [&](const Context& context, const Call& call) {
    std::lock_guard lock(mutex);
    ran.push_back(call.name + (context.state != nullptr ? "+state" : "-state"));
  };
  table.add("desktop_show", Threading::main_thread, [&](const Context& context, const Call& call) {
    record(context, call);
    sync_thread = std::this_thread::get_id();
    return Reply::json_text("null");
  });
  table.add("load_workspace", Threading::task, [&](const Context& context, const Call& call) {
    record(context, call);
    return Reply::json_text("null");
  });
  Harness h(config::built_in(), std::move(table));
  h.dispatcher->hold_calls_until_state();

  std::atomic<int> replies{0};
  std::promise<void> task_replied;
  auto call = [&](const char* name) {
    Call c;
    c.name = name;
    // The name is copied because a held call replies after this lambda has returned, when its
    // parameter no longer exists. The count goes up before the promise is set, so whoever waits on
    // the promise sees it.
    return h.dispatcher->dispatch(c, [&, name = std::string(name)](Reply) {
      ++replies;
      if (name == "load_workspace") task_replied.set_value();
    });
  };
  EXPECT_TRUE(call("desktop_show"));
  EXPECT_TRUE(call("load_workspace"));
  // Holding does not put off the name check: an unknown name is refused at once rather than
  // queued.
  EXPECT_FALSE(call("desktop_show "));
  EXPECT_EQ(replies.load(), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran.empty());
  }

  AppState state;
  std::thread registering([&] { h.dispatcher->set_state(&state); });
  // Read before the join, since a joined thread reports an empty id.
  const std::thread::id registering_id = registering.get_id();
  registering.join();
  // The limit turns a held call that never runs into a failure instead of a hang.
  ASSERT_EQ(task_replied.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(replies.load(), 2);
  EXPECT_EQ(sync_thread, registering_id);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"desktop_show+state", "load_workspace+state"}));
  }

  // From then on calls run at once.
  EXPECT_TRUE(call("desktop_show"));
  // No wait is needed, as a main-thread command replies before dispatch returns.
  EXPECT_EQ(replies.load(), 3);
}

// Reply data is JSON text, so a string carries its own quotes and a boolean does not.
TEST(DesktopCommands, Replies) {
  Harness h;
  h.setup();
  EXPECT_EQ(h.call("desktop_portable", obj("{}")).data, "false");
  EXPECT_EQ(h.call("desktop_channel", obj("{}")).data, "\"stable\"");
  // Keys a command does not read are ignored.
  EXPECT_EQ(h.call("desktop_portable", obj(R"({"expectedGeneration":3,"x":[]})")).data, "false");
}

TEST(DesktopCommands, ChannelIsTestForTestIdentifiers) {
  auto c = config::built_in();
  c.identifier = "com.orvel.reference.test";
  Harness h(c);
  EXPECT_EQ(h.call("desktop_channel", obj("{}")).data, "\"test\"");
}

TEST(DesktopCommands, ShowBringsMainForwardAndExitAsksForStatusZero) {
  Harness h;
  EXPECT_FALSE(h.shell.shown("main"));
  EXPECT_EQ(h.call("desktop_show", obj("{}")).data, "null");
  EXPECT_TRUE(h.shell.shown("main"));
  EXPECT_FALSE(h.shell.exit_code());
  EXPECT_EQ(h.call("desktop_exit", obj("{}")).data, "null");
  EXPECT_EQ(h.shell.exit_code(), 0);
}

// The first list skips a tag of 36 letters and takes "zh-CN" without going on to "en". An empty
// tag, one with a space and one with a dot are all refused, which leaves null. A tag of 35 letters
// passes, so the length limit lies exactly there.
TEST(DesktopCommands, SystemLanguageTakesTheFirstValidTag) {
  Harness h;
  h.system.languages = {std::string(36, 'a'), "zh-CN", "en"};
  EXPECT_EQ(h.call("get_system_language", obj("{}")).data, "\"zh-CN\"");
  h.system.languages = {"", "bad tag", "x.y"};
  EXPECT_EQ(h.call("get_system_language", obj("{}")).data, "null");
  h.system.languages = {std::string(35, 'b')};
  EXPECT_EQ(h.call("get_system_language", obj("{}")).data, "\"" + std::string(35, 'b') + "\"");
}

}  // namespace
}  // namespace kd::app

#pragma once
// The desktop program's entry.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/channel/command.hpp"
#include "app/schemes/schemes.hpp"

namespace kd::app {

// What a test host may add to the program (the program itself passes nothing).
struct RunOptions {
  std::function<void(CommandTable&)> extra_commands;
  // Serves these files instead of the built-in interface.
  PageLookup page_files;
  // The cloud service's address in place of the built-in one (a stand-in on this machine:
  // "http://127.0.0.1:<port>"); used for the account's requests and the web address pages get.
  std::optional<std::string> cloud_url;
  // How soon after a reload a page whose web process ends again is left as it is, in place of
  // the program's 30 s (a test on a loaded machine makes it longer).
  std::optional<std::chrono::milliseconds> page_recovery_window;
};

// Starts the program and runs it until it exits; the process ends inside with the exit status
// (the return type serves main()).
int run(int argc, char** argv, RunOptions options = {});

}  // namespace kd::app

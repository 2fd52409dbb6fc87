#pragma once
// The desktop program's entry.
#include <functional>

#include "app/channel/command.hpp"
#include "app/schemes/schemes.hpp"

namespace kd::app {

// What a test host may add to the program (the program itself passes nothing).
struct RunOptions {
  std::function<void(CommandTable&)> extra_commands;
  // Serves these files instead of the built-in interface.
  PageLookup page_files;
};

// Starts the program and runs it until it exits; the process ends inside with the exit status
// (the return type serves main()).
int run(int argc, char** argv, RunOptions options = {});

}  // namespace kd::app

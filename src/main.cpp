/*
 * Hands the process arguments to the application and returns its exit status.
 */
#include "app/startup/run.hpp"

int main(int argc, char** argv) { return kd::app::run(argc, argv); }

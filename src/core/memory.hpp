#pragma once
// Process-wide memory settings, applied once at the start of main() by the program and by the
// tools that stand in for it.
namespace kd::memory {

// Keeps large buffers and freed memory in the heap for reuse. A save handles texts and trees of
// several MiB each time; by default the C library maps each large buffer anew and hands freed
// memory back to the system, so every save touched fresh pages, and each fresh page faults once.
// With these settings only buffers of 32 MiB or more are mapped on their own, and up to 64 MiB of
// free memory stays in the heap. The peak resident memory of an operation stays what it was.
void tune_allocator();

}  // namespace kd::memory

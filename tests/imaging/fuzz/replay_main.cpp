// Runs a fuzz target without libFuzzer: every file given (or every file in a folder given), then
// --mutate N changed copies of each, made by a random generator seeded from the file's name, so a
// run is the same every time. Built with AddressSanitizer and UBSan: a fault ends the run, and the
// input that caused it is written to "<target>-crash" in the working folder.
//   <target>-replay [--mutate N] PATH...
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const Bytes* current = nullptr;
std::string crash_file;

void keep_current() {
  if (current == nullptr) return;
  std::ofstream(crash_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(current->data()), static_cast<std::streamsize>(current->size()));
  std::fprintf(stderr, "the input is in %s\n", crash_file.c_str());
}

void run(const Bytes& input) {
  current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current = nullptr;
}

// A changed copy: some bytes replaced (now and then by values that mean a lot in headers), a cut,
// a piece repeated or some bytes inserted.
Bytes mutate(const Bytes& original, std::mt19937& random) {
  Bytes b = original;
  if (b.empty()) b.push_back(0);
  const int rounds = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < rounds; ++i) {
    const std::size_t at = random() % b.size();
    switch (random() % 6) {
      case 0:
      case 1: b[at] = static_cast<std::uint8_t>(random()); break;
      case 2: {
        static const std::uint32_t values[] = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0xffffffff, 0x10000};
        const std::uint32_t v = values[random() % std::size(values)];
        for (std::size_t k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * (3 - k)));
        break;
      }
      case 3: b.resize(at + 1); break;
      case 4: {
        const std::size_t length = std::min<std::size_t>(b.size() - at, 1 + random() % 64);
        const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + length));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(random() % b.size()), piece.begin(), piece.end());
        break;
      }
      default: {
        Bytes extra(1 + random() % 8);
        for (auto& v : extra) v = static_cast<std::uint8_t>(random());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        break;
      }
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 0;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutate") == 0 && i + 1 < argc) {
      mutations = std::strtol(argv[++i], nullptr, 10);
      continue;
    }
    const fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& entry : fs::directory_iterator(p))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  crash_file = fs::path(argv[0]).filename().string() + "-crash";
  __sanitizer_set_death_callback(keep_current);
  long runs = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run(input);
    ++runs;
    std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>{}(file.filename().string())));
    for (long m = 0; m < mutations; ++m, ++runs) run(mutate(input, random));
  }
  std::printf("%s: %ld inputs from %zu files\n", fs::path(argv[0]).filename().c_str(), runs, files.size());
  return 0;
}

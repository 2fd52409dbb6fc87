#pragma once
// Where the web processes paint, kept apart from the GTK code so it can be tested.
#include <filesystem>

namespace kd::platform {

// Whether pages should be painted on the CPU: true when `dri_dir` ("/dev/dri") holds no GPU render
// node ("renderD*"). GL then has nothing to draw through but a software rasteriser, which paints a
// page with more time and far more memory (its shaders compiled at run time, its multisampled
// buffers in the process) than painting on the CPU does.
bool paint_pages_on_cpu(const std::filesystem::path& dri_dir);

}  // namespace kd::platform

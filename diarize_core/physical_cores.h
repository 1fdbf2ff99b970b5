// The number of physical CPU cores this process may use, which sizes the engine's ONNX sessions: the distinct
// (package, core) pairs that the kernel's CPU topology (sysfs) gives for the CPUs of the process's affinity
// mask, so hyper-threads of one core count once. When the topology cannot be read for any of those CPUs, the
// count of affinity CPUs (audio::capture::affinity_core_count) stands in; the answer is at least 1.
//
// Never fails; reads sysfs on every call. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <span>

namespace corvane::diarize_core {

// What the engine asks for its core count; tests inject a fixed one.
using PhysicalCoreCounter = std::function<unsigned()>;

unsigned physical_core_count();

// The distinct (physical_package_id, core_id) pairs of `cpus` under `cpu_root` (laid out as
// /sys/devices/system/cpu: cpuN/topology/...); CPUs whose two files cannot be read are left out, 0 when none can.
unsigned count_core_pairs(const std::filesystem::path& cpu_root, std::span<const unsigned> cpus);

}  // namespace corvane::diarize_core

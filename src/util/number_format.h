// The text forms of floating-point numbers used across the system. All use the shortest digits that read back
// to the same value; they differ in layout:
//   json_f64     JSON files and answers: "1.0", "0.1", "1e16", "1e-7", "1.5e300"; non-finite as "null"
//   display_f64  plain text and log values: "1", "0.1", "10000000000000000", "0.0000001"; "NaN", "inf", "-inf"
//   debug_f64    debug-form log values: "1.0", "0.1", "1e16", "1e-5"; "NaN", "inf", "-inf"
// The f32 variants use the shortest digits of the single-precision value (0.2f -> "0.2").
#pragma once

#include <string>

namespace corvane::util {

std::string json_f64(double value);
// json_f64 appended to `out` without a text of its own (a large JSON answer writes hundreds of thousands).
void append_json_f64(std::string& out, double value);
std::string display_f64(double value);
std::string display_f32(float value);
std::string debug_f64(double value);
std::string debug_f32(float value);

}  // namespace corvane::util

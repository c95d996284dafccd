#pragma once

#include <string>

namespace tovu {

// A finite double in the shortest form that reads back as the same value, laid
// out the way JSON writers of the Ryu family do: "3.0", "0.1", "1e-7", "1.5e300",
// "-0.0"; positional for magnitudes from 1e-5 up to below 1e16.
std::string format_json_f64(double value);

// A finite float in the shortest form that reads back as the same float, laid
// out as above with the float bounds: positional from 1e-6 up to below 1e13.
std::string format_json_f32(float value);

// A finite double with the same shortest digits but always positional, with ".0"
// after an integral value ("1e-7" gives "0.0000001"). Used in found-value
// descriptions of reader messages.
std::string format_f64_positional(double value);

}  // namespace tovu

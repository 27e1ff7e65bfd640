// One window's image as a PNG file: the window's own pixels, also where
// other windows cover it, at its pixel size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumvane::snapshot {

// Writes the image of X window `window` to file; returns its pixels per
// point (1 on X11, where the two are the same). The error is the sentence
// the capture-failed warning carries.
Result<double> capturePNG(uint32_t window, const std::string& file);

// Writes rows of 8-bit RGBA pixels (stride width * 4) as a PNG file; with
// alpha false the alpha bytes are left out.
Result<void> writePNG(const std::string& file, int width, int height, const std::vector<uint8_t>& rgba, bool alpha);

}  // namespace lumvane::snapshot

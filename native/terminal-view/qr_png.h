// QR codes as PNG images, for the app to show a link a phone can scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvane::view {

// The code's image is its modules with a quiet zone of this many on each side.
inline constexpr int kQrMargin = 2;
// No side is drawn larger than this, whatever size is asked for.
inline constexpr int kQrMaxSide = 8192;

// The image's width in modules (quiet zone included) for text at error
// correction level M; none when the text does not fit in a code.
std::optional<int> qrUnits(std::string_view text);

// text (any bytes) as a QR code at level M, each module a square of
// floor(size / units) pixels (at least 1): a grey-scale PNG, black on
// white. None when the text does not fit in a code.
std::optional<std::string> qrPng(std::string_view text, double size);

}  // namespace lumvane::view

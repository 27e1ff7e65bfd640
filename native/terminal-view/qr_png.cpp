/*
 * Turns text into a QR code with libqrencode and draws it as a grey PNG in memory with libpng.
 * qrUnits and qrPng share encode and add the same margin, so their module counts agree.
 */
#include "native/terminal-view/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace lumvane::view {

namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using Qr = std::unique_ptr<QRcode, QrFree>;

Qr encode(std::string_view text) {
  // No code holds more than 2953 bytes; longer texts are not handed on.
  if (text.size() > 4096) return nullptr;
  if (text.empty()) return Qr(QRcode_encodeString8bit("", 0, QR_ECLEVEL_M));
  // The length is explicit, so NUL bytes are encoded like others. Version 0 lets the library pick
  // the smallest code that fits.
  return Qr(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                              QR_ECLEVEL_M));
}

// libpng calls this for each piece of output; the io pointer is the string given to
// png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

std::optional<int> qrUnits(std::string_view text) {
  Qr q = encode(text);
  if (!q) return std::nullopt;
  return q->width + 2 * kQrMargin;
}

std::optional<std::string> qrPng(std::string_view text, double size) {
  Qr q = encode(text);
  if (!q) return std::nullopt;
  const int units = q->width + 2 * kQrMargin;
  double f = std::isfinite(size) ? std::floor(size / units) : 1;
  // Clamping comes before the cast, so a huge size cannot overflow the int. With 25 units, size 10
  // gives 0 and is raised to 1, and 1e12 is cut to 8192 / 25 = 327.
  int scale = static_cast<int>(std::clamp(f, 1.0, static_cast<double>(std::max(1, kQrMaxSide / units))));
  const int side = units * scale;

  std::vector<png_byte> row(static_cast<size_t>(side));
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // A libpng error jumps back to here. row and out are declared above, so the jump skips no
  // destructor and both are still released.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < units; y++) {
    for (int x = 0; x < units; x++) {
      int mx = x - kQrMargin, my = y - kQrMargin;
      // Coordinates outside the code are quiet zone and stay light. The lowest bit of a module's
      // byte says whether it is dark.
      bool dark = mx >= 0 && my >= 0 && mx < q->width && my < q->width &&
                  (q->data[static_cast<size_t>(my) * q->width + mx] & 1);
      std::fill_n(row.begin() + static_cast<ptrdiff_t>(x) * scale, scale, dark ? 0 : 255);
    }
    // One line of modules is drawn once and written scale times, which makes the modules square.
    for (int i = 0; i < scale; i++) png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace lumvane::view

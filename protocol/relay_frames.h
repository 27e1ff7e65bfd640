// Decoding what arrives from outside on the relay link: the relay's frames
// and, inside a "msg" frame's data, a phone's envelope ("pair", "hello",
// "rec"). Pure functions, so the fuzz targets reach them without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvane::protocol {

// A relay frame: its type and the fields of that type, a null field counted
// as absent.
struct RelayFrame {
  std::string t;
  std::optional<int64_t> conn;
  std::string data, e, n;
  bool hasData = false;
};
// None for a frame of the wrong shape (not an object, "t" not a string, a
// "conn" that is not a whole signed 64-bit number, or "data", "e" or "n"
// not a string): such a frame is ignored.
std::optional<RelayFrame> decodeRelayFrame(std::string_view text);

// A phone's envelope; a null field counts as absent.
struct PhoneEnvelope {
  std::string t, ce, box, cidBox, pqe;
  std::optional<std::string> r;  // the record, when "r" is a string
};
// None for an envelope of the wrong shape (not an object, or one of its
// text fields not a string): the connection is kicked as "malformed".
std::optional<PhoneEnvelope> decodePhoneEnvelope(std::string_view data);

}  // namespace lumvane::protocol

/*
 * Turns JSON text from the relay link into plain structs in one pass over the object's members.
 * Unknown keys are skipped, and a known text field of the wrong type refuses the whole input.
 */
#include "protocol/relay_frames.h"

#include <cstdint>

#include "protocol/wire_json.h"

namespace lumvane::protocol {

std::optional<RelayFrame> decodeRelayFrame(std::string_view text) {
  auto v = parseWireJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto t = v->find("t");
  if (t == v->end() || !t->is_string()) return std::nullopt;
  RelayFrame f;
  f.t = t->get<std::string>();
  for (auto& [key, val] : v->items()) {
    if (val.is_null()) continue;
    if (key == "conn") {
      // Ids beyond what a signed 64-bit number holds are of the wrong shape.
      if (!val.is_number_integer() || (val.is_number_unsigned() && val.get<uint64_t>() > INT64_MAX))
        return std::nullopt;
      // The conversion loses nothing: 2^63 was refused above, INT64_MAX passes, and so do negative
      // numbers.
      f.conn = val.get<int64_t>();
    } else if (key == "data" || key == "e" || key == "n") {
      if (!val.is_string()) return std::nullopt;
      (key == "data" ? f.data : key == "e" ? f.e : f.n) = val.get<std::string>();
      // Tells an empty "data" string from a missing one, since the relay host passes on only a
      // "msg" that has the field.
      if (key == "data") f.hasData = true;
    }
  }
  return f;
}

std::optional<PhoneEnvelope> decodePhoneEnvelope(std::string_view data) {
  auto v = parseWireJSON(data);
  if (!v || !v->is_object()) return std::nullopt;
  PhoneEnvelope env;
  for (auto& [key, val] : v->items()) {
    if (key == "r") {
      // An "r" of another type is left unset without refusing the envelope, so the caller answers
      // a "rec" by the connection's state and not as malformed.
      if (val.is_string()) env.r = val.get<std::string>();
      continue;
    }
    std::string* field = key == "t"        ? &env.t
                         : key == "ce"     ? &env.ce
                         : key == "box"    ? &env.box
                         : key == "cidBox" ? &env.cidBox
                         : key == "pqe"    ? &env.pqe
                                           : nullptr;
    if (!field || val.is_null()) continue;
    if (!val.is_string()) return std::nullopt;
    *field = val.get<std::string>();
  }
  return env;
}

}  // namespace lumvane::protocol

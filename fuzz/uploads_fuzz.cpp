// The upload store's readers of a phone's input: safeName (the file name
// kept on the host) and the chunk protocol. Each line of the input is one
// "upload" message, its first byte choosing one of two devices. Names must
// come out in the safe alphabet, every answer must be one of the store's
// sentences, and nothing may appear outside the uploads folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "daemon/remote/uploads.h"
#include "protocol/wire_json.h"

using namespace lumvane;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "uploads: %s\n", what);
  std::abort();
}

bool baseChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void checkName(const std::string& n) {
  if (n.empty() || n[0] == '-' || n[0] == '.') fail("a name that starts badly");
  size_t dot = n.find('.');
  std::string_view base = std::string_view(n).substr(0, dot);
  if (base.empty() || base.size() > 60) fail("a base of the wrong length");
  for (unsigned char c : base)
    if (!baseChar(c)) fail("a base with a character outside the alphabet");
  if (dot == std::string::npos) return;
  std::string_view ext = std::string_view(n).substr(dot + 1);
  if (ext.empty() || ext.size() > 10) fail("an extension of the wrong length");
  for (unsigned char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) fail("an extension outside the alphabet");
}

const std::string& root() {
  static std::string r = [] {
    char tmpl[] = "/tmp/lumvane-fuzz-uploads-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no temporary folder");
    return std::string(tmpl);
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string dir = root() + "/uploads";
  {
    UploadStore store(dir);
    const std::set<std::string> sentences = {"",          "bad id",       "missing start", "too large",
                                             "too many uploads", "out of order", "incomplete"};
    while (!in.empty()) {
      size_t nl = in.find('\n');
      std::string_view line = in.substr(0, nl);
      in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
      if (line.empty()) continue;
      std::string cid = (line[0] & 1) ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb";
      line.remove_prefix(1);
      auto msg = protocol::parseWireJSON(line);
      if (!msg) {
        checkName(safeName(std::string(line)));
        continue;
      }
      if (msg->is_object() && msg->contains("name") && (*msg)["name"].is_string())
        checkName(safeName((*msg)["name"].get<std::string>()));
      auto r = store.chunk(cid, *msg);
      if (r && !sentences.count(r->err) && r->err.rfind("Couldn't save it: ", 0) != 0) fail("an unknown answer");
      if (r && r->err.empty()) {
        std::string p = store.path(cid, r->id);
        if (p.rfind(dir + "/", 0) != 0 || p.find('/', dir.size() + 1) != std::string::npos)
          fail("a finished upload outside the folder");
      }
    }
  }
  // Only the uploads folder, holding only plain files.
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path() != dir) fail("a file outside the uploads folder");
  for (const auto& e : fs::directory_iterator(dir))
    if (!e.is_regular_file()) fail("something other than a file in the folder");
  fs::remove_all(dir);
  return 0;
}

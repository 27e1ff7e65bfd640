// Files sent from phones: numbered chunks of "upload" messages written into
// the data folder's `uploads` folder, renamed to their final name once the
// last chunk is in. A finished upload is then named by its id in a phone's
// text or decision, and its path stands in for it.
//
// The phone chooses the id and the name, never the path: ids are a fixed
// alphabet, names go through safeName, and every file is made inside the
// folder with O_EXCL|O_NOFOLLOW (renamed without replacing anything), so no
// upload writes outside the folder or over a file that is already there.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumvane {

inline constexpr int64_t kUploadMaxSize = 32 << 20;
inline constexpr size_t kUploadMaxChunk = 384 << 10;
inline constexpr size_t kUploadsPerDevice = 8;
inline constexpr int64_t kUploadKeepMillis = int64_t{30} * 24 * 3600 * 1000;

// The answer to one chunk: the id as sent and an error sentence (empty on
// success).
struct UploadResult {
  std::string id;
  std::string err;
};

// The name a file keeps on the host: the phone's name after its last "/" or
// "\", with only letters, digits, "_" and "-" in its base (each other
// character one "_", at most 60, never starting with "-", "file" when
// empty) and a lower-case extension of at most 10 letters and digits.
std::string safeName(const std::string& name);
// Whether an upload id is 8 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool validUploadID(const std::string& id);

class UploadStore {
 public:
  // Creates the folder (0700) and removes part files of earlier runs and
  // files older than 30 days. Failures are not reported: the first write
  // then fails.
  explicit UploadStore(std::string dir);
  ~UploadStore();
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Takes one chunk of an "upload" message from device cid; nothing when the
  // chunk needs no answer (accepted and not the last).
  std::optional<UploadResult> chunk(const std::string& cid, const nlohmann::json& msg);
  // The final path of a finished upload of this run sent by cid; empty
  // otherwise.
  std::string path(const std::string& cid, const std::string& id);
  const std::string& dir() const { return dir_; }

 private:
  struct Open {
    std::string owner;
    int64_t size = 0;
    int64_t got = 0;
    int64_t next = 0;
    std::string part;  // the part file's name in the folder
    std::string name;  // the safe name
  };
  void openDir();
  void abortLocked(const std::string& cid, const std::string& id);

  std::string dir_;
  int dirFd_ = -1;  // the folder, opened without following a link
  int dirErr_ = 0;  // why it could not be opened
  std::mutex mu_;   // a leaf; file writes happen under it
  std::map<std::string, Open> open_;
  std::map<std::string, std::pair<std::string, std::string>> done_;  // id -> (cid, path)
};

}  // namespace lumvane

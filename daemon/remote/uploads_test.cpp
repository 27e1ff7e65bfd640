// The upload store: safe names, the chunk protocol and its limits, and that
// no upload writes outside the uploads folder or over a file already there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "daemon/remote/uploads.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPhone = "aaaaaaaaaaaaaaaa";
const std::string kOther = "bbbbbbbbbbbbbbbb";

// A chunk without size or name, as sent after the first. Used with seq 0 on a new id, it is
// refused for its missing size.
json part(const std::string& id, int64_t seq, const std::string& data, bool last = false) {
  return json{{"t", "upload"}, {"id", id}, {"seq", seq}, {"data", base64Std(data)}, {"last", last}};
}
// size is a json value rather than an integer so that the tests can also declare a negative
// number, a fraction or a string.
json first(const std::string& id, json size, const std::string& name, const std::string& data, bool last = false) {
  json m = part(id, 0, data, last);
  m["size"] = std::move(size);
  m["name"] = name;
  return m;
}

// Keeps "no answer" apart from the empty error of a finished upload, which a plain empty string
// would blur.
std::string err(const std::optional<UploadResult>& r) { return r ? r->err : "(no answer)"; }

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // directory_iterator promises no order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

class Uploads : public ::testing::Test {
 protected:
  // Only the parent folder exists at first. A test that does not make this one itself relies on
  // the store's constructor to create it.
  std::string dir() { return home.path() + "/uploads"; }
  TempDir home;
};

}  // namespace

TEST(SafeName, Table) {
  // In "..", the last dot splits off an empty extension and leaves the base ".", hence "_"; "..."
  // leaves two dots, hence "__". Odd characters become "_" in the base but are dropped from the
  // extension, so "p\x01ng" ends up as "png". The "bad\xff\xfe" literal is split because the "b"
  // after it would otherwise be read as another hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"..\\..\\windows\\system.ini", "system.ini"},
      {"..", "_"},
      {"...", "__"},
      {"/", "file"},
      {"Photo.JPG", "Photo.jpg"},
      {"a.tar.gz", "a_tar.gz"},
      {".env", "_env"},
      {"x.", "x"},
      {"", "file"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r_sum_.pdf"},
      {"n.ABCDEFGHIJKLMN", "n.abcdefghij"},
      {"-rf", "_rf"},
      {"--help.txt", "_-help.txt"},
      {"a\nb\x1b[31m\x7f.p\x01ng", "a_b__31m_.png"},
      {"bad\xff\xfe" "bytes", "bad__bytes"},
      {std::string(70, 'x') + ".txt", std::string(60, 'x') + ".txt"},
      {"sp ace's \"q\".md", "sp_ace_s__q_.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

TEST_F(Uploads, ChunksMakeAFinalFileOwnedByItsDevice) {
  UploadStore s(dir());
  struct stat st {};
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // 5 of the 10 declared bytes, so the file stays under its part name. The folders in the sent
  // name are dropped and the extension is lower-cased.
  EXPECT_FALSE(s.chunk(kPhone, first("upload-1", 10, "../../x/Shot.PNG", "01234")));  // no answer mid-file
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"upload-1.part"});
  auto done = s.chunk(kPhone, part("upload-1", 1, "56789", true));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, "upload-1");
  EXPECT_EQ(done->err, "");
  std::string path = dir() + "/upload-1-Shot.png";
  EXPECT_EQ(readFile(path).value(), "0123456789");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode given when the part file was created carries over, since a rename keeps the same
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.path(kPhone, "upload-1"), path);
  EXPECT_EQ(s.path(kOther, "upload-1"), "");
  EXPECT_EQ(s.path(kPhone, "never-made"), "");
  // A finished id is never taken again in this run.
  EXPECT_EQ(err(s.chunk(kPhone, first("upload-1", 1, "a", "b", true))), "bad id");

  // An empty file.
  auto empty = s.chunk(kPhone, first("empty-01", 0, "e", "", true));
  // Size 0 is a valid declaration: got is 0 and not below size, so the first chunk can also finish
  // the upload.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->err, "");
  EXPECT_EQ(readFile(dir() + "/empty-01-e").value(), "");
}

TEST_F(Uploads, BadChunksAreRefusedAndEndTheirUpload) {
  UploadStore s(dir());
  // The cases share one store, so each needs an id that earlier cases left unused. Those up to "no
  // size" fail before an entry exists. "bad base64", "chunk too big" and "past the size" fail with
  // an entry but no file yet. "short at last" has already written 3 of 5 bytes, so its part file
  // must be removed.
  struct Case {
    std::string name;
    json msg;
    std::string want;
  } refused[] = {
      {"short id", first("1234567", 1, "a", "a"), "bad id"},
      {"dotted id", first("abcd.efgh", 1, "a", "a"), "bad id"},
      {"slash id", first("../../../etc", 1, "a", "a"), "bad id"},
      {"no start", part("start-01", 1, "a"), "missing start"},
      {"over 32 MiB", first("big-0001", 33554433, "a", "a"), "too large"},
      {"negative", first("neg-0001", -1, "a", "a"), "too large"},
      {"fraction", first("frac-001", 10.5, "a", "a"), "too large"},
      {"as text", first("text-001", "100", "a", "a"), "too large"},
      {"no size", part("nosize-1", 0, "a"), "too large"},
      {"bad base64", [] { json m = first("b64-0001", 5, "a", ""); m["data"] = "%%%"; return m; }(), "out of order"},
      {"chunk too big", first("chunk-01", kUploadMaxSize, "a", std::string(kUploadMaxChunk + 1, 'x')), "too large"},
      {"past the size", first("past-001", 3, "a", "abcd"), "too large"},
      {"short at last", first("short-01", 5, "a", "abc", true), "incomplete"},
  };
  for (const auto& c : refused) {
    auto r = s.chunk(kPhone, c.msg);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->err, c.want) << c.name;
    // The id comes back as sent even when it is the thing refused, so the sender can match the
    // answer to its upload.
    EXPECT_EQ(r->id, c.msg["id"]) << c.name;
  }
  // Nothing is left behind of any of them.
  EXPECT_TRUE(entries(dir()).empty());

  // Chunks 0, 1, 1: out of order, the part file goes, and the id starts over.
  EXPECT_FALSE(s.chunk(kPhone, first("order-01", 6, "o.txt", "ab")));
  EXPECT_FALSE(s.chunk(kPhone, part("order-01", 1, "cd")));
  // After chunks 0 and 1 the store expects 2, so a repeated 1 ends the upload instead of being
  // ignored.
  EXPECT_EQ(err(s.chunk(kPhone, part("order-01", 1, "cd"))), "out of order");
  EXPECT_TRUE(entries(dir()).empty());
  // The entry is gone, so number 2 is judged as the start of a new upload.
  EXPECT_EQ(err(s.chunk(kPhone, part("order-01", 2, "ef"))), "missing start");
  EXPECT_FALSE(s.chunk(kPhone, first("order-01", 2, "o.txt", "xy")));
  // The two declared bytes are already in, so the last chunk may be empty and only finish the
  // file.
  EXPECT_EQ(err(s.chunk(kPhone, part("order-01", 1, "", true))), "");
  EXPECT_EQ(readFile(dir() + "/order-01-o.txt").value(), "xy");

  // Another device cannot touch, finish or end an upload it did not start.
  EXPECT_FALSE(s.chunk(kPhone, first("mine-001", 4, "m", "ab")));
  EXPECT_EQ(err(s.chunk(kOther, part("mine-001", 1, "cd", true))), "bad id");
  // Number 1 is still the expected one: the other device's attempt neither advanced the count nor
  // removed the part file.
  EXPECT_EQ(err(s.chunk(kPhone, part("mine-001", 1, "cd", true))), "");
}

TEST_F(Uploads, EightAtOnceForEachDevice) {
  UploadStore s(dir());
  // Each upload declares 2 bytes and sends 1, so all eight stay open and count towards the limit.
  for (int i = 0; i < 8; i++) EXPECT_FALSE(s.chunk(kPhone, first("open-00" + std::to_string(i), 2, "f", "a")));
  EXPECT_EQ(err(s.chunk(kPhone, first("open-009", 2, "f", "a"))), "too many uploads");
  // The count is kept per owner, so a full first device takes no room from the second.
  EXPECT_FALSE(s.chunk(kOther, first("other-01", 2, "f", "a")));
  // One finished makes room again.
  EXPECT_EQ(err(s.chunk(kPhone, part("open-003", 1, "b", true))), "");
  // The refused try left no trace of open-009, and with seven uploads open the same id can now
  // start.
  EXPECT_FALSE(s.chunk(kPhone, first("open-009", 2, "f", "a")));
}

TEST_F(Uploads, ExactlyTheLimitAndOneByteMore) {
  UploadStore s(dir());
  // 32 MiB in pieces of 384 KiB is 85 full chunks and one of 131072 bytes, 86 in all. The limit is
  // thus reached with a short chunk at the end.
  std::string piece(kUploadMaxChunk, 'z');
  auto send = [&](const std::string& id, int64_t size) -> std::optional<UploadResult> {
    int64_t sent = 0, seq = 0;
    while (true) {
      std::string data = piece.substr(0, static_cast<size_t>(std::min<int64_t>(size - sent, kUploadMaxChunk)));
      sent += static_cast<int64_t>(data.size());
      json m = seq == 0 ? first(id, size, "big.bin", data, sent == size) : part(id, seq, data, sent == size);
      auto r = s.chunk(kPhone, m);
      // Stops at the first answer, so a refusal on an early chunk is returned at once and not
      // hidden by later ones.
      if (r || sent == size) return r;
      seq++;
    }
  };
  auto ok = send("limit-01", kUploadMaxSize);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->err, "");
  EXPECT_EQ(fs::file_size(dir() + "/limit-01-big.bin"), static_cast<uintmax_t>(kUploadMaxSize));
  // Refused on its first chunk from the declared size alone, before any file is made.
  EXPECT_EQ(err(send("limit-02", kUploadMaxSize + 1)), "too large");
  // A declared 32 MiB file that is sent one byte more.
  int64_t sent = 0, seq = 0;
  // No chunk here is flagged last, so the upload is still open with got equal to size when the
  // loop ends.
  while (sent < kUploadMaxSize) {
    std::string data = piece.substr(0, static_cast<size_t>(std::min<int64_t>(kUploadMaxSize - sent, kUploadMaxChunk)));
    sent += static_cast<int64_t>(data.size());
    ASSERT_FALSE(s.chunk(kPhone, seq == 0 ? first("limit-03", kUploadMaxSize, "b", data) : part("limit-03", seq, data)));
    seq++;
  }
  // One byte would take got past size. The refusal has to remove the part file even though it
  // already holds the full 32 MiB.
  EXPECT_EQ(err(s.chunk(kPhone, part("limit-03", seq, "!", true))), "too large");
  EXPECT_FALSE(fs::exists(dir() + "/limit-03.part"));
}

TEST_F(Uploads, NothingIsWrittenThroughALinkOrOverAFile) {
  ASSERT_TRUE(mkdirAll(dir(), 0700));
  std::string outside = home.path() + "/outside.txt";
  std::ofstream(outside) << "keep";
  // A link where the part file goes is removed, not followed; a link or a
  // file at the final name stays, and the upload takes a free name beside it.
  ASSERT_EQ(symlink(outside.c_str(), (dir() + "/linked-1.part").c_str()), 0);
  // RENAME_NOREPLACE counts the link itself as a taken name, whatever it points to.
  ASSERT_EQ(symlink(outside.c_str(), (dir() + "/linked-2-f.txt").c_str()), 0);
  // With both the plain name and the "-2-" name taken, the upload has to reach "-3-".
  std::ofstream(dir() + "/linked-3-f.txt") << "older";
  std::ofstream(dir() + "/linked-3-2-f.txt") << "older too";
  UploadStore s(dir());  // the clean-up removes the stale part link
  EXPECT_EQ(err(s.chunk(kPhone, first("linked-1", 3, "f.txt", "new", true))), "");
  EXPECT_EQ(err(s.chunk(kPhone, first("linked-2", 3, "f.txt", "new", true))), "");
  EXPECT_EQ(err(s.chunk(kPhone, first("linked-3", 3, "f.txt", "new", true))), "");
  EXPECT_EQ(s.path(kPhone, "linked-2"), dir() + "/linked-2-2-f.txt");
  EXPECT_EQ(s.path(kPhone, "linked-3"), dir() + "/linked-3-3-f.txt");
  EXPECT_EQ(readFile(dir() + "/linked-2-2-f.txt").value(), "new");
  EXPECT_EQ(readFile(dir() + "/linked-3-3-f.txt").value(), "new");
  EXPECT_EQ(readFile(outside).value(), "keep");
  EXPECT_EQ(readFile(dir() + "/linked-3-f.txt").value(), "older");
  EXPECT_EQ(readFile(dir() + "/linked-3-2-f.txt").value(), "older too");
  EXPECT_FALSE(fs::exists(dir() + "/linked-2.part"));

  // A part link that appears while the upload is open is not written through.
  EXPECT_FALSE(s.chunk(kPhone, first("racing-1", 6, "f", "abc")));
  // Swaps the part file for a link between two chunks. The second open does not create the file,
  // and O_NOFOLLOW makes it fail on the link.
  ASSERT_EQ(unlink((dir() + "/racing-1.part").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir() + "/racing-1.part").c_str()), 0);
  // rfind with position 0 tests for a prefix. The rest of the sentence comes from strerror and
  // differs between systems.
  EXPECT_EQ(err(s.chunk(kPhone, part("racing-1", 1, "def", true))).rfind("Couldn't save it: ", 0), 0u);
  EXPECT_EQ(readFile(outside).value(), "keep");

  // The uploads folder itself as a link: nothing is written anywhere.
  TempDir other;
  std::string linkedDir = other.path() + "/uploads";
  ASSERT_EQ(symlink(home.path().c_str(), linkedDir.c_str()), 0);
  // O_NOFOLLOW refuses the link as the last part of the path, so the store has no descriptor. The
  // constructor stays silent; the first chunk tries the folder again and then reports the stored
  // error.
  UploadStore through(linkedDir);
  EXPECT_EQ(err(through.chunk(kPhone, first("viadir-1", 1, "f", "x", true))).rfind("Couldn't save it: ", 0), 0u);
  EXPECT_FALSE(fs::exists(home.path() + "/viadir-1-f"));
}

TEST_F(Uploads, StartUpRemovesPartFilesAndOldFiles) {
  ASSERT_TRUE(mkdirAll(dir(), 0700));
  std::ofstream(dir() + "/left-001.part") << "x";
  std::ofstream(dir() + "/old-0001-a.txt") << "x";
  std::ofstream(dir() + "/new-0001-a.txt") << "x";
  // One day past the 30 that files are kept. The store judges age by modification time, which is
  // why the test sets it directly.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  fs::last_write_time(dir() + "/old-0001-a.txt", old);
  UploadStore s(dir());
  // The part file was written a moment ago and still goes, while the equally new finished file
  // stays.
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"new-0001-a.txt"});
  // Uploads of an earlier run resolve to nothing.
  EXPECT_EQ(s.path(kPhone, "new-0001"), "");
}

TEST_F(Uploads, AnIdOfAnEarlierRunIsTakenAgain) {
  {
    // The inner scope destroys the first store, and its record of finished ids with it, before the
    // second one opens the same folder.
    UploadStore run1(dir());
    ASSERT_EQ(err(run1.chunk(kPhone, first("again-01", 5, "a.txt", "first", true))), "");
    EXPECT_EQ(err(run1.chunk(kPhone, first("again-01", 5, "a.txt", "again", true))), "bad id");
  }
  UploadStore run2(dir());
  ASSERT_EQ(err(run2.chunk(kPhone, first("again-01", 6, "a.txt", "second", true))), "");
  // The earlier file stays as it was; the id names the new one.
  EXPECT_EQ(readFile(dir() + "/again-01-a.txt").value(), "first");
  // The plain name is held by the first run's file, so this one gets the "-2-" name, and path has
  // to return the name really used.
  EXPECT_EQ(run2.path(kPhone, "again-01"), dir() + "/again-01-2-a.txt");
  EXPECT_EQ(readFile(run2.path(kPhone, "again-01")).value(), "second");
  // Within one run the id is spent once it has finished, even though a free file name could still
  // be found.
  EXPECT_EQ(err(run2.chunk(kPhone, first("again-01", 5, "a.txt", "third", true))), "bad id");
}

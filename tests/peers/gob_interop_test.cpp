// The object stream against Go's own encoding/gob (gobpeer): streams written by Go decode
// here field for field, ours decode there, and ours are byte-identical to Go's wherever Go's
// random map order allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "gob/frame.h"
#include "gob/gob.h"
#include "gob_cases.h"
#include "gob_diff.h"
#include "model/messages.h"

// Checks the gob encoder, decoder and framing, and the JSON marshaller, against a Go program run
// as a child process. RunPeer starts that program with its standard streams bound to files and
// hands back its exit status and output. The parameterised tests take each case both ways: Encode
// makes our stream for Go to read, and ExpectDecodes compares what we decode with the expected
// batches. Other tests feed the same decoding code through DribbleReader, so that it also meets
// short reads.
extern char** environ;

namespace tollgate::interop {
namespace {

struct PeerRun {
  // Stays -1 when the child could not be started or was ended by a signal, so a test that wants 0
  // fails then too.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, which is what RunPeer returns for output
// the child never made.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs gobpeer with the given arguments and standard input.
PeerRun RunPeer(std::vector<std::string> args, const std::string& input = "") {
  // mkdtemp overwrites the X's in place, so the template must be a writable array and not a string
  // literal.
  char dir_template[] = "/tmp/gobpeer.XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  // The unnamed stream closes at the end of this statement, so the input is fully on disk before
  // the child opens it. Files also let the parent simply wait: a full pipe could block the child
  // for good.
  std::ofstream(in_path, std::ios::binary) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), GOBPEER_PATH);
  std::vector<char*> argv;
  // The pointers are taken only after the insert above, which may move the strings. posix_spawn
  // wants the list to end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  PeerRun run;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  // rmdir removes only an empty directory, so the files go first.
  for (const auto& p : {in_path, out_path, err_path}) unlink(p.c_str());
  rmdir(dir.c_str());
  return run;
}

std::string Hex(std::string_view s) {
  std::string h;
  // Reading each byte as unsigned keeps it to two digits: 0x0a gives "0a" and 0xff gives "ff".
  for (unsigned char c : s) h += fmt::format("{:02x}", c);
  return h;
}

std::string Encode(const std::vector<Batch>& batches) {
  // One encoder serves all batches, because a gob stream describes a type once and later values
  // refer back to that description.
  gob::Encoder enc;
  std::string out;
  for (const auto& b : batches) {
    auto st = enc.EncodeTo(out, b);
    EXPECT_TRUE(st) << st.error().message();
  }
  return out;
}

void ExpectDecodes(gob::Decoder& dec, const std::vector<Batch>& want) {
  for (size_t i = 0; i < want.size(); ++i) {
    Batch got;
    auto st = dec.Decode(got);
    // Leaves only this function, not the calling test; after a failed decode the rest of the
    // stream can no longer be matched to `want`.
    ASSERT_TRUE(st) << "batch " << i << ": " << st.error().message();
    std::vector<std::string> diffs;
    Diff(fmt::format("batch[{}]", i), want[i], got, diffs);
    for (const auto& d : diffs) ADD_FAILURE() << d;
  }
  // One more decode has to fail with EOF, which catches extra values after the last expected
  // batch.
  Batch rest;
  auto st = dec.Decode(rest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "EOF");
}

class GobInterop : public ::testing::TestWithParam<GobCase> {};

TEST_P(GobInterop, GoStreamDecodesHere) {
  const GobCase& c = GetParam();
  PeerRun go = RunPeer({"encode", c.name});
  ASSERT_EQ(go.status, 0) << go.err;
  gob::Decoder dec(go.out);
  ExpectDecodes(dec, c.batches);
}

TEST_P(GobInterop, OurStreamDecodesInGo) {
  const GobCase& c = GetParam();
  std::string ours = Encode(c.batches);
  PeerRun check = RunPeer({"decode", c.name}, ours);
  // Not fatal, so the byte comparison below still runs and shows where a rejected stream differs.
  EXPECT_EQ(check.status, 0) << check.err;
  if (c.byte_identical) {
    PeerRun go = RunPeer({"encode", c.name});
    ASSERT_EQ(go.status, 0) << go.err;
    EXPECT_EQ(Hex(ours), Hex(go.out));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GobInterop, ::testing::ValuesIn(GobCases()),
                         [](const auto& info) { return info.param.name; });

// Reads a stream a few bytes at a time, as a socket may deliver it.
class DribbleReader : public gob::Reader {
 public:
  explicit DribbleReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(uint8_t* buf, size_t len) override {
    // Unless `len` or the data left is smaller, a read gives 1 to 3 bytes: from position 0 it
    // gives 1, from 1 it gives 2, from 3 it gives 1 again. At the end it returns 0 as a success,
    // and ExpectDecodes requires the decoder to report that as EOF.
    size_t n = std::min({len, data_.size() - pos_, size_t{1} + pos_ % 3});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(GobInteropStream, GoStreamDecodesFromAReader) {
  PeerRun go = RunPeer({"encode", "sent"});
  ASSERT_EQ(go.status, 0) << go.err;
  DribbleReader reader(go.out);
  gob::Decoder dec(reader);
  // Index 0 has to be the case the peer calls "sent", so reordering GobCases breaks this test.
  ExpectDecodes(dec, GobCases()[0].batches);
}

TEST(GobInteropStream, UnknownFieldsOfEveryKindAreSkipped) {
  PeerRun go = RunPeer({"extra"});
  ASSERT_EQ(go.status, 0) << go.err;
  gob::Decoder dec(go.out);
  ExpectDecodes(dec, ExtraExpected());

  // The same bytes again in small pieces, so that skipped values are also split across reads.
  DribbleReader reader(go.out);
  gob::Decoder from_reader(reader);
  ExpectDecodes(from_reader, ExtraExpected());
}

TEST(GobInteropStream, BootstrapFrameMatchesGo) {
  auto ours = gob::MakeFrame(BootstrapCase().batches[0]);
  ASSERT_TRUE(ours);
  PeerRun go = RunPeer({"frame"});
  ASSERT_EQ(go.status, 0) << go.err;
  EXPECT_EQ(Hex(*ours), Hex(go.out));

  PeerRun check = RunPeer({"readframe"}, *ours);
  EXPECT_EQ(check.status, 0) << check.err;

  DribbleReader reader(go.out);
  auto body = gob::ReadFrameBody(reader);
  ASSERT_TRUE(body) << body.error().message();
  Batch got;
  ASSERT_TRUE(gob::DecodeFrameBody(*body, got));
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->MsgType, "BootstrapTollgateInfo");
  EXPECT_NE(got[0]->BootstrapTollgateInfo, nullptr);
}

// The JSON the agent writes for the controller is the JSON Go writes for the same values: a
// list or map never filled is null. A list Go made empty is [] there; the agent's records
// cannot tell it from one never filled and write null, which Go reads back as an empty list.
TEST(JsonInterop, RecordsMatchGosEncoder) {
  PeerRun go = RunPeer({"json"});
  ASSERT_EQ(go.status, 0) << go.err;
  std::vector<std::string> lines;
  std::istringstream in(go.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << go.out;

  model::ContainerEventsInfo never_filled;
  never_filled.ContainerID = "c1";
  never_filled.Action = "IPTABLE";
  never_filled.Timestamp = base::Time::FromUnix(1700000000, 5);
  EXPECT_EQ(base::json::Marshal(never_filled), lines[0]);

  model::ContainerEventsInfo filled;
  filled.ContainerID = "c2";
  filled.HostIPs = {"10.0.0.1"};
  // Given out of order on purpose of the comparison: Go's encoding/json sorts map keys, so "a"
  // must be written before "b".
  filled.Labels = {{"b", "2"}, {"a", "1"}};
  filled.ContainerIPs = {"10.0.0.2", "10.0.0.3"};
  filled.PortMap = {{"80/tcp", {model::PortBindingInfo{"0.0.0.0", "8080"}}}};
  EXPECT_EQ(base::json::Marshal(filled), lines[1]);

  model::AccessTierBackendConnStatus status;
  status.SiteName = "s1";
  EXPECT_EQ(base::json::Marshal(status), lines[2]);
  // Looks at Go's output alone, pinning the one case where the two sides write different text.
  EXPECT_NE(lines[3].find(R"("TollgateBackendStatus":[])"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace tollgate::interop

#include "kafka/request.h"

#include <gtest/gtest.h>

#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::Wire;

// A body that writes one int32, as any body's encode runs inside the frame.
class OneInt : public ProtocolBody {
 public:
  OneInt(int16_t key, int16_t version, int32_t v) : key_(key), version_(version), v_(v) {}
  Status Encode(PacketEncoder& pe) override {
    pe.PutInt32(v_);
    return {};
  }
  Status Decode(PacketDecoder& pd, int16_t) override {
    auto v = pd.GetInt32();
    if (!v) return Fail(v.error());
    v_ = *v;
    return {};
  }
  int16_t key() const override { return key_; }
  int16_t version() const override { return version_; }

 private:
  int16_t key_, version_;
  int32_t v_;
};

TEST(Request, EncodesAWholeFrame) {
  Request r;
  r.correlationID = 7;
  r.clientID = "cli";
  r.body = std::make_unique<OneInt>(0, 2, 0x0a0b0c0d);
  auto out = Encode(&r);
  ASSERT_TRUE(out) << out.error().message();
  // The size of what follows, API key, API version, correlation ID, client ID, body.
  EXPECT_EQ(*out,
            Wire().I32(2 + 2 + 4 + 5 + 4).I16(0).I16(2).I32(7).Str("cli").I32(0x0a0b0c0d).bytes());

  Request empty;
  EXPECT_FALSE(Encode(&empty));
}

TEST(Request, KeysWithoutABodyAreUnknown) {
  for (int16_t key : {4, 5, 6, 7, 19, 300, -1}) {
    Request r;
    auto st = Decode(Wire().I16(key).I16(1).I32(42).Str("client").I32(0).shared(), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "kafka: error decoding packet: unknown request key (" + std::to_string(key) + ")");
    // The header read before the failure stays for the caller.
    EXPECT_EQ(r.correlationID, 42);
    EXPECT_EQ(r.clientID, "client");
    EXPECT_FALSE(r.body);
  }
}

TEST(Request, AFrameThatEndsInsideTheHeaderIsShort) {
  const Buffer whole = Wire().I16(1).I16(1).I32(42).Str("client").bytes();
  for (size_t keep : {size_t{0}, size_t{3}, size_t{7}, size_t{9}, whole.size() - 1}) {
    Request r;
    auto st = Decode(Share(Buffer(whole.begin(), whole.begin() + keep)), r);
    ASSERT_FALSE(st) << keep;
    EXPECT_EQ(st.error(), ErrInsufficientData) << keep;
  }
}

}  // namespace
}  // namespace tollgate::kafka

/*
 * Reads a gob stream message by message and works out how each received type maps onto a local
 * one. NextMessage points the cursor p_ and end_ at one message body, TypeSequence stores type
 * descriptions until it meets a value's type id, and PlanFor compiles that id and a local type
 * into a cached plan. Skip walks over a value using only its received type. StartValue must run
 * first for each value: it resets cursor, error and budget, while received types and plans last as
 * long as the decoder. Failures travel up as false, with the cause held in error_ until TakeError
 * collects it.
 */
#include "gob/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace tollgate::gob {

namespace {
constexpr std::string_view kErrRange = "gob: bad data: field numbers out of bounds";
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

// Holds one of two sources. A null reader selects the in-memory fields; otherwise the stream
// fields are in use.
struct Decoder::Input {
  // Bytes in memory.
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  // A stream.
  Reader* reader = nullptr;
  // Read-ahead from the stream. Bytes between buf_pos and buf_len may belong to later messages, so
  // they must survive from one message to the next.
  std::vector<uint8_t> buf;
  size_t buf_pos = 0;
  size_t buf_len = 0;
  // Body of the current stream message. p_ and end_ point into it, so it may change only when the
  // next message is loaded.
  std::vector<uint8_t> message;
};

Decoder::Decoder(Reader& reader, Limits limits)
    : limits_(limits), input_(std::make_unique<Input>()) {
  // Only the address is kept, so the reader must outlive the decoder.
  input_->reader = &reader;
  input_->buf.resize(kReadChunk);
}

Decoder::Decoder(std::span<const uint8_t> data, Limits limits)
    : limits_(limits), input_(std::make_unique<Input>()) {
  input_->data = data.data();
  input_->size = data.size();
}

Decoder::Decoder(std::string_view data, Limits limits)
    : Decoder(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), limits) {}

// Defined here because unique_ptr needs the complete Input type to destroy it, and the header only
// declares that type.
Decoder::~Decoder() = default;

bool Decoder::Fail(std::string text, base::ErrorKind kind) {
  // The first failure wins, so the innermost cause survives while callers unwind. The comma puts
  // both assignments under the one condition.
  if (error_.empty()) error_ = std::move(text), error_kind_ = kind;
  return false;
}

base::Status Decoder::TakeError() {
  std::string e = error_.empty() ? std::string("gob: decoding failed") : std::move(error_);
  // A moved-from string has no guaranteed content, and Fail takes an empty error_ to mean that
  // nothing has failed yet.
  error_.clear();
  eof_ = false;
  return base::Fail(std::move(e), std::exchange(error_kind_, base::ErrorKind::kNone));
}

// Handles the form whose first byte is above 0x7f: that byte is the negated count of big-endian
// bytes that follow. For FE 01 00, FE is -2, so two bytes are read and x becomes 256. Uint has
// already checked that the first byte exists.
bool Decoder::LongUint(uint64_t& x) {
  int n = -static_cast<int>(static_cast<int8_t>(*p_));
  if (n > 8) return Fail("gob: encoded unsigned integer out of range");
  // The extra one is the count byte, which p_ has not passed yet. The cursor stays put on failure.
  if (Remaining() < static_cast<size_t>(n) + 1) {
    return Fail(
        fmt::format("gob: invalid uint data length {}: exceeds input size {}", n, Remaining() - 1));
  }
  ++p_;
  x = 0;
  for (int i = 0; i < n; ++i) x = x << 8 | *p_++;
  return true;
}

bool Decoder::Length(size_t& n, std::string_view what) {
  uint64_t x;
  if (!Uint(x)) return false;
  // Compared as 64 bits before narrowing to size_t. Take does no check of its own, so callers rely
  // on this test.
  if (x > Remaining()) {
    return Fail(
        fmt::format("gob: bad data: {} length {} exceeds input size {}", what, x, Remaining()));
  }
  n = static_cast<size_t>(x);
  return true;
}

// --- messages ----------------------------------------------------------------------------

bool Decoder::NextMessage() {
  Input& in = *input_;
  uint64_t n = 0;
  if (in.reader == nullptr) {
    // Running out exactly between messages is a clean end. Running out inside a length prefix or a
    // body is an unexpected one.
    if (in.pos == in.size) {
      eof_ = true;
      return Fail(std::string(kEOF), base::ErrorKind::kEOF);
    }
    uint8_t b = in.data[in.pos];
    if (b <= 0x7f) {
      n = b;
      ++in.pos;
    } else {
      int w = -static_cast<int>(static_cast<int8_t>(b));
      if (w > 8) return Fail("gob: encoded unsigned integer out of range");
      if (in.size - in.pos < static_cast<size_t>(w) + 1) {
        return Fail(std::string(kUnexpectedEOF), base::ErrorKind::kUnexpectedEOF);
      }
      // With FE 01 2C, w is 2, n becomes 300 and pos then moves 3 bytes, past the count byte and
      // both digits.
      for (int i = 1; i <= w; ++i) n = n << 8 | in.data[in.pos + static_cast<size_t>(i)];
      in.pos += static_cast<size_t>(w) + 1;
    }
    if (n > limits_.max_message) return Fail("gob: invalid message length");
    // Subtracting keeps the test free of overflow, which pos + n could suffer; pos never exceeds
    // size.
    if (n > in.size - in.pos) {
      return Fail(std::string(kUnexpectedEOF), base::ErrorKind::kUnexpectedEOF);
    }
    p_ = in.data + in.pos;
    end_ = p_ + n;
    // The position passes the whole body at once, so a value abandoned halfway does not shift the
    // start of the next message.
    in.pos += static_cast<size_t>(n);
    return true;
  }

  // From a stream: fill the read buffer as needed.
  auto fill = [&]() -> int {  // 1: bytes available, 0: end of stream, -1: error
    // Reads only once the buffer is used up; reading earlier would overwrite bytes not yet
    // consumed.
    if (in.buf_pos < in.buf_len) return 1;
    auto r = in.reader->Read(in.buf.data(), in.buf.size());
    if (!r) {
      Fail(r.error().message(), r.error().kind());
      return -1;
    }
    in.buf_pos = 0;
    in.buf_len = *r;
    return *r == 0 ? 0 : 1;
  };
  int f = fill();
  if (f < 0) return false;
  if (f == 0) {
    eof_ = true;
    return Fail(std::string(kEOF), base::ErrorKind::kEOF);
  }
  uint8_t b = in.buf[in.buf_pos++];
  if (b <= 0x7f) {
    n = b;
  } else {
    int w = -static_cast<int>(static_cast<int8_t>(b));
    if (w > 8) return Fail("gob: encoded unsigned integer out of range");
    // The prefix may be split across reads, so the buffer is checked before each of its bytes.
    for (int i = 0; i < w; ++i) {
      f = fill();
      if (f < 0) return false;
      if (f == 0) return Fail(std::string(kUnexpectedEOF), base::ErrorKind::kUnexpectedEOF);
      n = n << 8 | in.buf[in.buf_pos++];
    }
  }
  if (n > limits_.max_message) return Fail("gob: invalid message length");
  // Grow with the bytes that actually arrive, not with the length announced.
  in.message.clear();
  while (in.message.size() < n) {
    f = fill();
    if (f < 0) return false;
    if (f == 0) return Fail(std::string(kUnexpectedEOF), base::ErrorKind::kUnexpectedEOF);
    // Takes no more than this message needs and leaves the rest buffered. A 100000-byte body has a
    // 4-byte prefix, so with full 65536-byte reads the first pass takes 65532 bytes and the second
    // 34468.
    size_t take = std::min<size_t>(in.buf_len - in.buf_pos, n - in.message.size());
    in.message.insert(in.message.end(), in.buf.data() + in.buf_pos,
                      in.buf.data() + in.buf_pos + take);
    in.buf_pos += take;
  }
  // Set only after the last insert, because growing the vector can move its storage.
  p_ = in.message.data();
  end_ = p_ + in.message.size();
  return true;
}

// A negative number -N announces a description of type N; zero or a positive number is the value's
// type id and ends the loop.
bool Decoder::TypeSequence(bool in_interface, int& id) {
  bool first = true;
  while (true) {
    if (Empty()) {
      if (!NextMessage()) {
        // Once a description has arrived a value is still owed, so a clean end turns into an
        // unexpected one. The error is assigned directly because Fail would keep the earlier text.
        if (!first && eof_) {
          eof_ = false;
          error_ = std::string(kUnexpectedEOF), error_kind_ = base::ErrorKind::kUnexpectedEOF;
        }
        return false;
      }
    }
    int64_t x;
    if (!Int(x)) return false;
    if (x >= 0) {
      if (x > std::numeric_limits<int32_t>::max()) {
        return Fail("gob: unknown type id or corrupted data");
      }
      id = static_cast<int>(x);
      return true;
    }
    // The lower bound is -2147483647 rather than the int32 minimum, so that -x still fits in an
    // int.
    if (x < -static_cast<int64_t>(std::numeric_limits<int32_t>::max())) {
      return Fail("gob: unknown type id or corrupted data");
    }
    if (!ReceiveType(static_cast<int>(-x))) return false;
    if (!Empty()) {
      // At top level a description must fill its message exactly. Inside an interface more may
      // follow, and one unsigned number is dropped before the next id is read.
      if (!in_interface) return Fail("gob: extra data in buffer");
      uint64_t ignored;
      if (!Uint(ignored)) return false;
    }
    first = false;
  }
}

// Clearing the old error matters because Fail would otherwise keep it. Moving p_ to end_ also
// makes TypeSequence begin with a fresh message.
bool Decoder::StartValue(int& id) {
  p_ = end_;  // whatever a failed value left in its message is dropped
  error_.clear();
  error_kind_ = base::ErrorKind::kNone;
  eof_ = false;
  // The allowance is per value, and type descriptions read ahead of the value draw on it too.
  budget_ = limits_.max_alloc;
  return TypeSequence(false, id);
}

// A top-level value that is not a struct is preceded by a zero byte where a struct would have its
// first field delta.
bool Decoder::Singleton() {
  uint64_t delta;
  if (!Uint(delta)) return false;
  if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  return true;
}

// --- type descriptions -------------------------------------------------------------------

bool Decoder::ReceiveType(int id) {
  // An id may not change its meaning, since plans_ caches plans under it. Ids below kFirstUserId
  // cannot be defined by the peer.
  if (id < kFirstUserId || wire_types_.contains(id)) {
    return Fail("gob: duplicate type received");
  }
  if (wire_types_.size() >= limits_.max_types) return Fail("gob: too many types in stream");
  WireType w;
  if (!ReadWireType(w)) return false;
  // Stored only after the whole description was read, so a failed one leaves no half-filled type
  // behind.
  wire_types_.emplace(id, std::move(w));
  return true;
}

bool Decoder::ReadWireType(WireType& w) {
  // Layouts of Go's arrayType, sliceType, structType, mapType and gobEncoderType:
  // c = CommonType, k = Key, e = Elem, l = Len, f = Field.
  static constexpr std::string_view kLayouts[] = {"cel", "ce", "cf", "cke", "c", "c", "c"};
  int forms = 0;
  // Fields are numbered by deltas from -1, so a first delta of 1 gives field 0. The unsigned wrap
  // is well defined and fieldnum + 1 gives 0.
  size_t fieldnum = static_cast<size_t>(-1);
  while (!Empty()) {
    uint64_t delta;
    if (!Uint(delta)) return false;
    if (delta == 0) break;
    // fieldnum + 1 counts the positions already passed. After field 1, five remain, so a delta of
    // 5 reaches field 6 and 6 is refused.
    if (delta > 7 - (fieldnum + 1)) return Fail(std::string(kErrRange));
    fieldnum += delta;
    ++forms;
    // The field number serves both as the form and as the index into kLayouts, so the two orders
    // must stay in step.
    w.form = static_cast<WireType::Form>(fieldnum);
    if (!ReadTypeStruct(w, kLayouts[fieldnum])) return false;
  }
  // Exactly one form must be present; a second would have overwritten the first.
  if (forms != 1) return Fail("gob: bad data: malformed type description");
  return true;
}

// Each letter of layout stands for one field, in wire order. For "cke", deltas 1 and 2 read c and
// e and leave the key at its default.
bool Decoder::ReadTypeStruct(WireType& w, std::string_view layout) {
  auto read_id = [&](int& out) {
    int64_t v;
    if (!Int(v)) return false;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return Fail("gob: unknown type id or corrupted data");
    }
    out = static_cast<int>(v);
    return true;
  };
  // A nested struct of known fields: fn(field number) reads each field present.
  auto read_struct = [&](size_t count, auto&& fn) {
    size_t fieldnum = static_cast<size_t>(-1);
    while (!Empty()) {
      uint64_t delta;
      if (!Uint(delta)) return false;
      if (delta == 0) break;
      if (delta > count - (fieldnum + 1)) return Fail(std::string(kErrRange));
      fieldnum += delta;
      if (!fn(fieldnum)) return false;
    }
    // Reaching the end of the message also ends a struct, with or without the closing zero.
    return true;
  };
  auto read_text = [&](std::string& s) {
    size_t n;
    if (!Length(n, "string")) return false;
    s.assign(reinterpret_cast<const char*>(Take(n)), n);
    return true;
  };

  return read_struct(layout.size(), [&](size_t f) {
    switch (layout[f]) {
      case 'c':
        return read_struct(2, [&](size_t g) {
          // The id inside the common part is read and dropped; the type is filed under the id that
          // announced the description.
          int ignored;
          return g == 0 ? read_text(w.name) : read_id(ignored);
        });
      case 'k':
        return read_id(w.key);
      case 'e':
        return read_id(w.elem);
      case 'l':
        return Int(w.len);
      case 'f': {
        uint64_t n;
        if (!Uint(n)) return false;
        w.fields.clear();
        for (uint64_t i = 0; i < n; ++i) {
          // The announced count is never used to reserve memory. Each field needs data left in the
          // message and is charged before the list grows.
          if (Empty()) return Fail("gob: decoding array or slice: length exceeds input size");
          if (!Charge(sizeof(WireType::Field))) return false;
          WireType::Field& field = w.fields.emplace_back();
          if (!read_struct(2, [&](size_t g) {
                return g == 0 ? read_text(field.name) : read_id(field.id);
              })) {
            return false;
          }
        }
        return true;
      }
    }
    return false;
  });
}

std::string Decoder::WireTypeString(int id) const {
  switch (id) {
    case kIdBool:
      return "bool";
    case kIdInt:
      return "int";
    case kIdUint:
      return "uint";
    case kIdFloat:
      return "float";
    case kIdBytes:
      return "bytes";
    case kIdString:
      return "string";
    case kIdComplex:
      return "complex";
    case kIdInterface:
      return "interface";
    default:
      break;
  }
  const WireType* w = Wire(id);
  return w == nullptr ? "unknown type" : w->name;
}

// --- skipping values nobody here wants -----------------------------------------------------

bool Decoder::Skip(int wire_id, int depth) {
  // Received types can refer to themselves, so nesting is bounded here to protect the call stack.
  if (depth > limits_.max_depth) return Fail("gob: invalid nesting depth");
  uint64_t u;
  size_t n;
  switch (wire_id) {
    // These four all travel as one unsigned number, so skipping needs neither sign nor float
    // conversion.
    case kIdBool:
    case kIdInt:
    case kIdUint:
    case kIdFloat:
      return Uint(u);
    case kIdBytes:
    case kIdString:
      if (!Length(n, "string")) return false;
      Take(n);
      return true;
    case kIdComplex:
      return Uint(u) && Uint(u);
    case kIdInterface:
      return SkipInterface(depth);
    default:
      break;
  }
  // The pointer stays valid through the recursion even if a skipped interface adds types, because
  // unordered_map insertions do not move elements.
  const WireType* w = Wire(wire_id);
  if (w == nullptr) return Fail(fmt::format("gob: bad data: undefined type {}", wire_id));
  switch (w->form) {
    case WireType::Form::kArray:
    case WireType::Form::kSlice: {
      if (!Uint(u)) return false;
      if (w->form == WireType::Form::kArray && u != static_cast<uint64_t>(w->len)) {
        return Fail("gob: length mismatch in ignoreArray");
      }
      for (uint64_t i = 0; i < u; ++i) {
        // Tested before each element, so a count larger than the data fails here.
        if (Empty()) {
          return Fail(fmt::format(
              "gob: decoding array or slice: length exceeds input size ({} elements)", u));
        }
        if (!Skip(w->elem, depth + 1)) return false;
      }
      return true;
    }
    case WireType::Form::kMap: {
      if (!Uint(u)) return false;
      for (uint64_t i = 0; i < u; ++i) {
        if (Empty()) {
          return Fail(fmt::format("gob: decoding map: length exceeds input size ({} entries)", u));
        }
        if (!Skip(w->key, depth + 1) || !Skip(w->elem, depth + 1)) return false;
      }
      return true;
    }
    case WireType::Form::kStruct: {
      // With three fields, deltas 2, 1, 0 skip the values of fields 1 and 2 and then stop; field 0
      // was not sent.
      size_t fieldnum = static_cast<size_t>(-1);
      const size_t count = w->fields.size();
      while (!Empty()) {
        uint64_t delta;
        if (!Uint(delta)) return false;
        if (delta == 0) break;
        if (delta > count - (fieldnum + 1)) return Fail(std::string(kErrRange));
        fieldnum += delta;
        if (!Skip(w->fields[fieldnum].id, depth + 1)) return false;
      }
      return true;
    }
    default:  // values that marshal themselves: a byte string
      // The content is opaque here, but its length prefix is enough to step over it.
      if (!Length(n, "GobDecoder")) return false;
      Take(n);
      return true;
  }
}

bool Decoder::SkipInterface(int depth) {
  size_t n;
  if (!Length(n, "interface name")) return false;
  Take(n);
  if (n == 0) return true;  // a nil interface has no type and no value
  int id;
  // Descriptions met here are stored although the value is dropped, since later values may use
  // their ids without describing them again.
  if (!TypeSequence(true, id)) return false;
  (void)depth;
  // The value carries its own byte length, so it can be passed without looking at its type.
  if (!Length(n, "interface value")) return false;
  Take(n);
  return true;
}

// --- plans -------------------------------------------------------------------------------

const Plan* Decoder::PlanFor(const TypeDesc* desc, int wire_id, bool top) {
  const Plan* plan = BuildPlan(desc, wire_id);
  if (plan == nullptr) {
    // BuildPlan returns null without an error for a plain mismatch, and the text is chosen here. A
    // more precise error from deeper down is kept.
    if (error_.empty()) {
      if (desc->kind == Kind::kStruct) {
        Fail(fmt::format("gob: type mismatch in decoder: want struct type {}; got non-struct",
                         desc->str));
      } else {
        Fail(fmt::format("gob: decoding into local type {}, received remote type {}", desc->str,
                         WireTypeString(wire_id)));
      }
    }
    return nullptr;
  }
  // Only a top-level struct must share a field name with the sender. If either side has no fields
  // there is nothing to match, and that is accepted.
  if (top && desc->kind == Kind::kStruct && !plan->any_field_matched && !desc->fields.empty() &&
      !plan->fields.empty()) {
    Fail(fmt::format("gob: type mismatch: no fields matched compiling decoder for {}", desc->name));
    return nullptr;
  }
  return plan;
}

// Go's rules: basic kinds match their predefined ids, slices and maps match element by
// element, structs match any received struct (fields are then paired by name), and a time
// must arrive in its marshalled form.
const Plan* Decoder::BuildPlan(const TypeDesc* desc, int wire_id) {
  PlanKey key{desc, wire_id};
  // May return a plan that is still being filled in, which is what ends the recursion for
  // self-referential types.
  if (auto it = plans_.find(key); it != plans_.end()) return it->second;
  const WireType* w = Wire(wire_id);
  switch (desc->kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kInterface:
      if (wire_id != desc->builtin_id) return nullptr;
      break;
    case Kind::kGobEncoder:
      if (w == nullptr || w->form != WireType::Form::kGobEncoder) return nullptr;
      break;
    case Kind::kSlice:
      if (w == nullptr || w->form != WireType::Form::kSlice) return nullptr;
      break;
    case Kind::kMap:
      if (w == nullptr || w->form != WireType::Form::kMap) return nullptr;
      break;
    case Kind::kStruct:
      if (w == nullptr || w->form != WireType::Form::kStruct) return nullptr;
      break;
  }
  // A deque keeps existing elements in place as it grows, so this reference and the pointers held
  // by other plans survive the nested calls below.
  Plan& plan = plan_store_.emplace_back();
  plan.local = desc;
  plan.wire_id = wire_id;
  // Registered before its children are built. A struct holding a slice of itself then finds this
  // entry instead of recursing forever.
  plans_.emplace(key, &plan);
  auto fail = [&]() -> const Plan* {
    plans_.erase(key);
    return nullptr;
  };
  // From here w is non-null for slices, maps and structs, because the first switch has returned
  // otherwise.
  switch (desc->kind) {
    case Kind::kSlice:
      plan.elem = BuildPlan(desc->elem, w->elem);
      if (plan.elem == nullptr) return fail();
      break;
    case Kind::kMap:
      plan.key = BuildPlan(desc->key, w->key);
      plan.elem = BuildPlan(desc->elem, w->elem);
      if (plan.key == nullptr || plan.elem == nullptr) return fail();
      break;
    case Kind::kStruct: {
      plan.wire_name = w->name;
      std::vector<WireType::Field> fields = w->fields;
      // Sized once, with one entry per received field in wire order, so a field number can index
      // it directly.
      plan.fields.resize(fields.size());
      for (size_t i = 0; i < fields.size(); ++i) {
        const WireType::Field& wf = fields[i];
        Plan::FieldPlan& fp = plan.fields[i];
        fp.wire_id = wf.id;
        if (wf.name.empty()) {
          Fail(fmt::format("gob: empty name for remote field of type {}", w->name));
          return fail();
        }
        // Pairing is by exact name, not position. If the sender has A, B and the local struct has
        // B, C, entry 0 stays unpaired and entry 1 gets local index 0.
        auto local = std::find_if(desc->fields.begin(), desc->fields.end(),
                                  [&](const FieldInfo& f) { return f.name == wf.name; });
        if (local == desc->fields.end()) {
          // A field with no local counterpart still needs a known type, since Skip cannot step
          // over an undefined one.
          bool known = wf.id == kIdComplex || wf.id == kIdInterface ||
                       (wf.id >= kIdBool && wf.id <= kIdString) || Wire(wf.id) != nullptr;
          if (!known) {
            Fail(fmt::format("gob: bad data: undefined type {}", wf.id));
            return fail();
          }
          continue;
        }
        fp.local = static_cast<int>(local - desc->fields.begin());
        fp.sub = BuildPlan(local->type, wf.id);
        if (fp.sub == nullptr) {
          // A nested mismatch may already have recorded its own text, and that one names the
          // deeper field.
          if (error_.empty()) {
            Fail(fmt::format("gob: wrong type ({}) for received field {}.{}", local->type->str,
                             w->name, wf.name));
          }
          return fail();
        }
        plan.any_field_matched = true;
      }
      break;
    }
    default:
      break;
  }
  return &plan;
}

}  // namespace tollgate::gob

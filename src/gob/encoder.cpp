#include "gob/encoder.h"

namespace tollgate::gob {

// Ids are handed out in the order Go's encoder builds its types, so that a stream of ours
// is byte-identical to Go's: a struct takes its id before its fields, slices and maps after
// their elements; the name is the one Go would record at that first encounter.
int Encoder::Assign(const TypeDesc* t, std::string_view name) {
  if (t->builtin_id != 0) return t->builtin_id;
  if (auto it = types_.find(t); it != types_.end()) return it->second.id;
  types_[t].name = name;
  switch (t->kind) {
    case Kind::kGobEncoder:
      types_[t].id = ++next_id_;
      break;
    case Kind::kStruct:
      types_[t].id = ++next_id_;
      for (const FieldInfo& f : t->fields) {
        const TypeDesc* ft = f.type;
        if (Assign(ft, ft->name.empty() ? std::string_view(ft->str) : ft->name) == 0) {
          types_[ft].id = ++next_id_;
        }
      }
      break;
    case Kind::kSlice:
      Assign(t->elem, t->elem_is_pointer ? std::string_view() : t->elem->name);
      if (types_[t].id == 0) types_[t].id = ++next_id_;
      if (t->elem->builtin_id == 0 && types_[t->elem].id == 0) types_[t->elem].id = ++next_id_;
      break;
    case Kind::kMap:
      Assign(t->key, "");
      Assign(t->elem, "");
      if (types_[t].id == 0) types_[t].id = ++next_id_;
      break;
    default:
      break;
  }
  return types_[t].id;
}

int Encoder::IdOf(const TypeDesc* t) const {
  if (t->builtin_id != 0) return t->builtin_id;
  auto it = types_.find(t);
  return it == types_.end() ? 0 : it->second.id;
}

// Go's wireType: {ArrayT, SliceT, StructT, MapT, GobEncoderT, ...}, each holding a
// CommonType {Name, Id} first.
void Encoder::WriteWireType(const TypeDesc* t, EncBuf& b) {
  const TypeState& st = types_.at(t);
  int form = 0;
  switch (t->kind) {
    case Kind::kSlice:
      form = 1;
      break;
    case Kind::kStruct:
      form = 2;
      break;
    case Kind::kMap:
      form = 3;
      break;
    case Kind::kGobEncoder:
      form = 4;
      break;
    default:
      break;
  }
  b.Uint(static_cast<uint64_t>(form + 1));
  b.Uint(1);  // CommonType
  if (!st.name.empty()) {
    b.Uint(1);
    b.String(st.name);
    b.Uint(1);
  } else {
    b.Uint(2);
  }
  b.Int(st.id);
  b.Byte(0);
  switch (t->kind) {
    case Kind::kSlice:
      b.Uint(1);
      b.Int(IdOf(t->elem));
      break;
    case Kind::kMap:
      b.Uint(1);
      b.Int(IdOf(t->key));
      b.Uint(1);
      b.Int(IdOf(t->elem));
      break;
    case Kind::kStruct:
      if (!t->fields.empty()) {
        b.Uint(1);
        b.Uint(t->fields.size());
        for (const FieldInfo& f : t->fields) {
          b.Uint(1);
          b.String(f.name);
          b.Uint(1);
          b.Int(IdOf(f.type));
          b.Byte(0);
        }
      }
      break;
    default:
      break;
  }
  b.Byte(0);
  b.Byte(0);
}

void Encoder::CloseMessage(EncBuf& b, std::string& out) {
  uint8_t len[9];
  int k = PutUint(len, b.data.size() - 9);
  std::memcpy(b.data.data() + 9 - k, len, static_cast<size_t>(k));
  out.append(b.data.data() + 9 - k, b.data.size() - 9 + static_cast<size_t>(k));
}

// Sends the description of t and then, depth first, of every type inside it not yet sent,
// in the order Go's encoder does.
base::Status Encoder::Describe(const TypeDesc* t, std::string& out) {
  switch (t->kind) {
    case Kind::kSlice:
    case Kind::kMap:
    case Kind::kStruct:
    case Kind::kGobEncoder:
      break;
    default:
      return {};
  }
  TypeState& st = types_.at(t);
  if (st.sent) return {};
  st.sent = true;
  EncBuf b;
  b.data.assign(9, '\0');
  b.Int(-static_cast<int64_t>(st.id));
  WriteWireType(t, b);
  CloseMessage(b, out);
  switch (t->kind) {
    case Kind::kStruct:
      for (const FieldInfo& f : t->fields) {
        if (auto s = Describe(f.type, out); !s) return s;
      }
      break;
    case Kind::kSlice:
      return Describe(t->elem, out);
    case Kind::kMap:
      if (auto s = Describe(t->key, out); !s) return s;
      return Describe(t->elem, out);
    default:
      break;
  }
  return {};
}

base::Status Encoder::Prepare(const TypeDesc* top, std::string& out, EncBuf& b) {
  Assign(top, top->name);
  if (auto s = Describe(top, out); !s) return s;
  b.Int(IdOf(top));
  return {};
}

}  // namespace tollgate::gob

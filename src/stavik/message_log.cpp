// The message log: one line per reported message after each successful write to Stavik.
#include <map>
#include <type_traits>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/record.h"
#include "stavik/link.h"

namespace tollgate::stavik {

namespace log = base::log;
namespace mt = model::msgtype;

namespace {

// Exact type matches, tried in order. A type outside the four listed prints as the bare word
// struct, so a newly logged record type needs its own line here to show its name.
template <class T>
constexpr std::string_view goTypeName() {
  if constexpr (std::is_same_v<T, model::TLSInfo>) return "common.TLSInfo";
  if constexpr (std::is_same_v<T, model::CASignInfo>) return "common.CASignInfo";
  if constexpr (std::is_same_v<T, model::ContainerEventsInfo>) return "common.ContainerEventsInfo";
  if constexpr (std::is_same_v<T, model::PortBindingInfo>) return "common.PortBindingInfo";
  return "struct";
}

// Matches std::vector with its default allocator and nothing else. A std::string therefore stays
// outside and is not printed element by element.
template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

// Builds the type text by recursion on the element, key and mapped types: a map from string to a
// vector of strings gives "map[string][]string", the outer call adding "map[string]" and the inner
// one "[]string".
template <class T>
std::string goTypeOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeOf<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + goTypeOf<typename T::key_type>() + "]" + goTypeOf<typename T::mapped_type>();
  } else {
    return std::string(goTypeName<T>());
  }
}

// A value as a Go literal with its type and field names (%#v).
template <class T>
std::string literal(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return base::GoQuote(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool also counts as an integral type, so it has to be caught before the next branch; there
    // std::to_string would print true as 1.
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return "time.Time{" + base::GoQuote(v.RFC3339Nano()) + "}";
  } else if constexpr (IsVector<T>::value) {
    // A C++ vector has no nil state apart from being empty, so an empty vector of strings prints
    // as "[]string(nil)" and not as "[]string{}".
    if (v.empty()) return goTypeOf<T>() + "(nil)";
    std::string out = goTypeOf<T>() + "{";
    // The separator goes in front of each element but the first: "a" and "b" give []string{"a",
    // "b"}.
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + literal(v[i]);
    return out + "}";
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return goTypeOf<T>() + "(nil)";
    std::string out = goTypeOf<T>() + "{";
    bool first = true;
    // std::map iterates in key order, so equal maps give the same text in each log line.
    for (const auto& [k, e] : v) {
      out += (first ? "" : ", ") + literal(k) + ":" + literal(e);
      first = false;
    }
    return out + "}";
  } else if constexpr (base::Described<T>) {
    std::string out = std::string(goTypeName<T>()) + "{";
    bool first = true;
    // The const_cast is there just to make the VisitFields call; the callback reads each member
    // through a const reference and must not write to it, since v may be a const object.
    base::VisitFields(const_cast<T&>(v), [&](const auto& desc, const auto& member) {
      out += (first ? "" : ", ") + std::string(desc.name) + ":" +
             literal(static_cast<const std::remove_cvref_t<decltype(member)>&>(member));
      first = false;
    });
    return out + "}";
  } else {
    // Reached by types that match no branch above, such as a floating-point member. The record
    // still compiles and prints, with "?" in that place.
    return "?";
  }
}

}  // namespace

// Each branch tests both the type text and the payload pointer. A message whose payload is null,
// or whose type is not listed here, passes through without a log line.
void StavikClient::stavikPrintMsgs(const Batch& batch) const {
  for (const auto& m : batch) {
    if (!m) continue;
    const std::string& t = m->MsgType;
    if (t == mt::kResyncRequest || t == mt::kResyncDone) {
      log::Info("sent {} to Stavik", t);
    } else if (t == mt::kTLSInfo && m->TLSInfo) {
      // The arguments of log::Fine are evaluated before the call, so without this test the literal
      // would be built for each message even with the level switched off.
      if (log::Global().Enabled(log::Level::kFine)) {
        log::Fine("sent sniffed TLS info to Stavik: &{}", literal(*m->TLSInfo));
      }
    } else if (t == mt::kLinksInfo && m->LinksInfo) {
      if (!log::Global().Enabled(log::Level::kFine)) continue;
      // Link records are shared with code that locks this mutex, so the lock is held while the
      // fields are read and formatted, and released when the branch ends. Shared mode lets other
      // readers continue. The level test comes first so that a disabled log takes no lock.
      std::shared_lock lock(lm_.LinkMutex());
      const auto& l = *m->LinksInfo;
      log::Fine(
          "sent link info to Stavik: link {}, SrcID {}, SrcName {}, SrcIP {}, DestID {}, DestIP "
          "{}, DestPort {} L7Proto {} Type {} Hostname {}",
          l.LinkID, l.SrcID, l.SrcName, l.SrcIP, l.DestID, l.DestIP, l.DestPort, l.L7Protocol,
          l.Type, l.Hostname);
    } else if (t == mt::kCASignReqInfo && m->CASignInfo) {
      log::Info("sent CASignReqInfo to Stavik: &{}", literal(*m->CASignInfo));
    } else if (t == mt::kSecurityEventsInfo && m->SecurityEventsInfo) {
      const auto& e = *m->SecurityEventsInfo;
      // The fields are listed by hand here, unlike the records printed through literal, so a field
      // added to the event shows up in the log once it is added to this list too.
      log::Info("sent security event to Stavik: {}", base::GoStruct({{"Timestamp", e.Timestamp},
                                                                     {"EventType", e.EventType},
                                                                     {"EventAction", e.EventAction},
                                                                     {"ServiceID", e.ServiceID},
                                                                     {"ServiceName", e.ServiceName},
                                                                     {"ClusterID", e.ClusterID},
                                                                     {"ClusterName", e.ClusterName},
                                                                     {"EventJSON", e.EventJSON}}));
    } else if (t == mt::kContainerEventsInfo && m->ContainerEventsInfo) {
      log::Info("sent container info to Stavik: &{}", literal(*m->ContainerEventsInfo));
    }
  }
}

}  // namespace tollgate::stavik

/*
 * Checks rows and single values against FieldTypes and Constraints and stops at the first fault.
 * The checks descend by recursion through value_at: Optional unwraps, List visits items, Object
 * visits declared members and then rejects extra ones, Enum checks variants, and primitives
 * compare kind numbers; the constraints of that level run last. Each level adds a Step on the
 * stack that links to its parent. fail walks that chain only when a check fails, so a value that
 * passes allocates no path.
 */
#include "core/record/validation.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/record/regex_cache.h"
#include "core/text.h"

namespace velmo {

namespace {

// One level below the caller's path, kept in the frame of the call that
// descends into it. The chain becomes path segments only when a check fails,
// so a passing check builds no path.
struct Step {
  // Points to the enclosing Step, or is null at the first step below the base.
  const Step* up;
  std::string_view name;  // object member or top-level field
  size_t index;           // list position, when is_index
  bool is_index;
};

struct Where {
  std::span<const std::string> base;
  const Step* last;  // nullptr at the base itself
};

// Walks the chain once to count its depth, then fills the path from the end, because the chain
// runs from innermost to outermost. For example, base ["a"] with steps "items" then index 3 gives
// ["a", "items", "3"].
std::unexpected<DbError> fail(const Where& w, std::string message) {
  size_t depth = 0;
  for (const Step* s = w.last; s != nullptr; s = s->up) ++depth;
  std::vector<std::string> path(w.base.size() + depth);
  std::copy(w.base.begin(), w.base.end(), path.begin());
  size_t i = path.size();
  for (const Step* s = w.last; s != nullptr; s = s->up)
    path[--i] = s->is_index ? std::to_string(s->index) : std::string(s->name);
  return Err(ValidationError{std::move(path), std::move(message)});
}

// An empty path yields an empty name.
std::string_view first_segment(const FieldDef& f) {
  return f.path.segments.empty() ? std::string_view() : std::string_view(f.path.front());
}

// The first name of the map, in name order, that no definition declares, or
// null. `declared(f)` is the name f declares, if any.
// Wide maps and lists search sorted names; small ones are scanned.
template <class Declared>
const std::string* first_undeclared(const FieldMap& m, std::span<const FieldDef> defs,
                                    Declared declared) {
  if (m.empty()) return nullptr;
  // Scans directly while names × definitions stays at or below 1024 (for example, 10 × 20 = 200).
  // Above that it sorts the declared names once and binary-searches each map name.
  if (m.size() * defs.size() <= 1024) {
    for (const auto& [name, unused] : m) {
      auto declares = [&](const FieldDef& f) { return declared(f) == std::string_view(name); };
      if (!std::ranges::any_of(defs, declares)) return &name;
    }
    return nullptr;
  }
  std::vector<std::string_view> names;
  names.reserve(defs.size());
  for (const FieldDef& f : defs)
    if (std::optional<std::string_view> n = declared(f)) names.push_back(*n);
  std::ranges::sort(names);
  for (const auto& [name, unused] : m)
    if (!std::ranges::binary_search(names, std::string_view(name))) return &name;
  return nullptr;
}

bool is_optional(const FieldType& t) { return t.tag == FieldTypeTag::Optional; }

const char* expected_message(FieldTypeTag tag) {
  static const char* const kMessages[] = {
      "expected bool",   "expected int64", "expected uint64", "expected float64",
      "expected string", "expected bytes", "expected uuid",   "expected timestamp",
  };
  // Called only from the primitive branch, so the tag indexes entries 0 to 7.
  return kMessages[static_cast<size_t>(tag)];
}

const char* limit_words(bool is_min) {
  return is_min ? " is below minimum " : " is above maximum ";
}

// What the length constraints measure: UTF-8 bytes of a string, bytes of a
// byte string, items of a list. `kind` is null for any other value.
struct Length {
  const char* kind = nullptr;
  uint64_t n = 0;
};

// String length counts bytes, not characters.
Length length_of(const RowValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return {"string", s->size()};
  if (const auto* b = std::get_if<Bytes>(&v.v)) return {"bytes", b->size()};
  if (const auto* l = v.as_list()) return {"list", l->size()};
  return {};
}

// The variant list as shown in messages: ["a", "b"].
std::string variants_debug(const std::vector<std::string>& variants) {
  std::string out = "[";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += quoted(variants[i]);
  }
  out += ']';
  return out;
}

// The alternative must be exactly T: an int64 constraint on a uint64 value fails with requires_msg
// rather than comparing.
template <class T, class Show>
Status check_bound(const Where& w, const RowValue& v, T bound, bool is_min,
                   const char* requires_msg, Show show) {
  const T* x = std::get_if<T>(&v.v);
  if (x == nullptr) return fail(w, requires_msg);
  // < and > are false when either side is NaN: NaN passes both bounds.
  bool beyond = is_min ? (*x < bound) : (*x > bound);
  // For example, value 3 against MinI64 5 gives "value 3 is below minimum 5".
  if (beyond) return fail(w, "value " + show(*x) + limit_words(is_min) + show(bound));
  return {};
}

Status check_length(const Where& w, const RowValue& v, uint64_t bound, bool is_min,
                    const char* applies_msg) {
  Length len = length_of(v);
  if (len.kind == nullptr) return fail(w, applies_msg);
  // For example, a 2-byte string under MinLength 3 fails with "string length 2 is below minimum
  // 3".
  if (is_min ? len.n < bound : len.n > bound) {
    return fail(w, std::string(len.kind) + " length " + std::to_string(len.n) +
                       limit_words(is_min) + std::to_string(bound));
  }
  return {};
}

Status check_one(const Where& w, const Constraint& c, const RowValue& v) {
  using K = ConstraintKind;
  auto show_int = [](auto n) { return std::to_string(n); };
  switch (c.kind) {
    case K::MinI64:
      return check_bound(w, v, c.i64, true, "MinI64 constraint requires int64", show_int);
    case K::MaxI64:
      return check_bound(w, v, c.i64, false, "MaxI64 constraint requires int64", show_int);
    case K::MinU64:
      return check_bound(w, v, c.u64, true, "MinU64 constraint requires uint64", show_int);
    case K::MaxU64:
      return check_bound(w, v, c.u64, false, "MaxU64 constraint requires uint64", show_int);
    case K::MinF64:
      return check_bound(w, v, c.f64, true, "MinF64 constraint requires float64", float_display);
    case K::MaxF64:
      return check_bound(w, v, c.f64, false, "MaxF64 constraint requires float64", float_display);
    case K::MinLength:
      return check_length(w, v, c.u64, true, "MinLength applies to string, bytes, or list");
    case K::MaxLength:
      return check_length(w, v, c.u64, false, "MaxLength applies to string, bytes, or list");
    case K::Regex: {
      const auto* s = std::get_if<std::string>(&v.v);
      if (s == nullptr) return fail(w, "Regex constraint requires string");
      // The pattern's compile status is checked on every value, so a bad schema pattern is
      // reported as that value's fault.
      std::shared_ptr<const re2::RE2> re = compiled_regex(c.pattern);
      if (!re->ok()) return fail(w, "invalid regex in schema: " + re->error());
      // PartialMatch accepts a match anywhere in the string unless the pattern anchors itself.
      if (!re2::RE2::PartialMatch(re2::StringPiece(s->data(), s->size()), *re))
        return fail(w, "string does not match regex");
      return {};
    }
    case K::Email: {
      const auto* s = std::get_if<std::string>(&v.v);
      if (s == nullptr) return fail(w, "Email constraint requires string");
      // Accepts any string that holds both an '@' and a '.', in any order.
      if (s->find('@') == std::string::npos || s->find('.') == std::string::npos)
        return fail(w, "string is not a valid email shape");
      return {};
    }
    case K::Url: {
      const auto* s = std::get_if<std::string>(&v.v);
      if (s == nullptr) return fail(w, "Url constraint requires string");
      // The prefix test is case-sensitive.
      if (!s->starts_with("http://") && !s->starts_with("https://"))
        return fail(w, "string must be an http(s) URL");
      return {};
    }
    case K::NonEmpty: {
      Length len = length_of(v);
      if (len.kind == nullptr) return fail(w, "NonEmpty applies to string, bytes, or list");
      if (len.n == 0) return fail(w, std::string(len.kind) + " must be non-empty");
      return {};
    }
  }
  return {};
}

// Runs in declaration order and returns the first failure.
Status constraints_at(const Where& w, std::span<const Constraint> constraints, const RowValue& v) {
  for (const Constraint& c : constraints) {
    if (Status st = check_one(w, c, v); !st) return st;
  }
  return {};
}

Status value_at(const Where& w, const FieldType& type, std::span<const Constraint> constraints,
                const RowValue& v) {
  switch (type.tag) {
    case FieldTypeTag::Optional: {
      // A null under Optional passes without reaching this level's constraints. A non-null value
      // is checked against the inner type without constraints, and then the constraints apply to
      // it here.
      if (v.is_null()) return {};
      if (Status st = value_at(w, type.item(), {}, v); !st) return st;
      break;
    }
    case FieldTypeTag::List: {
      const List* items = v.as_list();
      if (items == nullptr) return fail(w, "expected list");
      for (size_t i = 0; i < items->size(); ++i) {
        // The Step lives only in this iteration, which is enough because fail copies names into
        // strings before returning.
        Step step{w.last, {}, i, true};
        if (Status st = value_at(Where{w.base, &step}, type.item(), {}, (*items)[i]); !st)
          return st;
      }
      break;
    }
    case FieldTypeTag::Object: {
      const FieldMap* object = v.as_object();
      if (object == nullptr) return fail(w, "expected object");
      for (const FieldDef& member : type.members) {
        std::string_view name = first_segment(member);
        Step step{w.last, name, 0, false};
        Where inner{w.base, &step};
        const RowValue* mv = object->find(name);
        if (mv == nullptr && !is_optional(member.type)) return fail(inner, "missing object field");
        // An absent optional member is checked as a null value, which the Optional branch accepts.
        Status st = value_at(inner, member.type, member.constraints, mv ? *mv : null_row_value());
        if (!st) return st;
      }
      // Unknown members are reported only after every declared member has passed.
      if (const std::string* name = first_undeclared(
              *object, type.members,
              [](const FieldDef& m) { return std::optional<std::string_view>(first_segment(m)); })) {
        Step step{w.last, *name, 0, false};
        return fail(Where{w.base, &step}, "unknown field in object");
      }
      break;
    }
    case FieldTypeTag::Enum: {
      const auto* s = std::get_if<std::string>(&v.v);
      if (s == nullptr) return fail(w, "expected string (enum)");
      if (std::ranges::find(type.variants, *s) == type.variants.end())
        return fail(w, "enum value must be one of " + variants_debug(type.variants));
      break;
    }
    // Enum also holds a string, but it has its own branch above, so only the eight scalar tags
    // reach this point.
    default:  // primitive: the kind number equals the tag
      if (v.kind() != static_cast<size_t>(type.tag)) return fail(w, expected_message(type.tag));
      break;
  }
  return constraints_at(w, constraints, v);
}

}  // namespace

// Only one-segment definitions count as declared top-level names, so a row key matching just a
// nested path is reported as unknown.
Status validate_row(std::span<const FieldDef> fields, std::string_view primary_name,
                    const Row& row) {
  auto top_level = [](const FieldDef& f) -> std::optional<std::string_view> {
    if (f.path.size() != 1) return std::nullopt;
    return f.path.front();
  };
  if (const std::string* name = first_undeclared(row, fields, top_level)) {
    Step step{nullptr, *name, 0, false};
    return fail(Where{{}, &step}, "unknown field");
  }
  for (const FieldDef& f : fields) {
    std::string_view name = first_segment(f);
    // The primary field is neither required nor checked here.
    if (name == primary_name) continue;
    Step step{nullptr, name, 0, false};
    Where w{{}, &step};
    const RowValue* v = row.find(name);
    if (v == nullptr) {
      if (!is_optional(f.type)) return fail(w, "missing field");
      continue;
    }
    // An explicit null for an optional field goes on to value_at, which accepts it.
    if (v->is_null() && !is_optional(f.type)) return fail(w, "unexpected null for required field");
    if (Status st = value_at(w, f.type, f.constraints, *v); !st) return st;
  }
  return {};
}

Status validate_value(std::span<const std::string> path, const FieldType& type,
                      std::span<const Constraint> constraints, const RowValue& value) {
  // A null last step makes error paths start at `path` itself.
  return value_at(Where{path, nullptr}, type, constraints, value);
}

Status check_constraints(std::span<const std::string> path, std::span<const Constraint> constraints,
                         const RowValue& value) {
  return constraints_at(Where{path, nullptr}, constraints, value);
}

}  // namespace velmo

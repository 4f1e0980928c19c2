#include "python/name_cache.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace velmo::py {

namespace {

// Longer texts are converted every time.
constexpr size_t kMaxCachedLength = 64;

// Direct-mapped by object address: a new str replaces the one in its slot.
constexpr size_t kTextSlots = 512;

struct TextSlot {
  PyObject* str = nullptr;  // a strong reference, or null
  std::string text;
};

std::array<TextSlot, kTextSlots>& text_slots() {
  static auto* slots = new std::array<TextSlot, kTextSlots>();  // kept for the process
  return *slots;
}

size_t slot_of(PyObject* o) {
  auto a = reinterpret_cast<uintptr_t>(o);
  return static_cast<size_t>((a >> 4) * 0x9E3779B97F4A7C15ull >> 55) % kTextSlots;
}

// Encodes a str as UTF-8 into out; false with the Python error set.
bool encode(PyObject* s, std::string& out) {
  PyRef b = PyRef::steal(PyUnicode_AsUTF8String(s));
  if (!b) return false;
  char* data;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(b.get(), &data, &n) < 0) return false;
  out.assign(data, static_cast<size_t>(n));
  return true;
}

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr size_t kMaxNames = 4096;

}  // namespace

std::optional<std::string_view> str_view_from_py(PyObject* o, std::string_view arg) {
  if (!PyUnicode_CheckExact(o)) {
    static std::string* scratch = new std::string();  // kept for the process
    std::optional<std::string> t = str_from_py(o, arg);
    if (!t) return std::nullopt;
    *scratch = std::move(*t);
    return *scratch;
  }
  TextSlot& slot = text_slots()[slot_of(o)];
  if (slot.str == o) return slot.text;
  std::string text;
  if (!encode(o, text)) return std::nullopt;
  if (slot.str) Py_DECREF(slot.str);  // a str's release runs no Python code
  slot.text = std::move(text);
  slot.str = nullptr;
  if (slot.text.size() <= kMaxCachedLength) {
    Py_INCREF(o);
    slot.str = o;
  }
  return slot.text;
}

PyRef name_to_py(std::string_view name) {
  static auto* names = new std::unordered_map<std::string, PyObject*, NameHash, std::equal_to<>>();
  auto it = names->find(name);
  if (it != names->end()) return PyRef::borrow(it->second);
  PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!s) return {};
  PyUnicode_InternInPlace(&s);
  if (name.size() <= kMaxCachedLength && names->size() < kMaxNames) {
    Py_INCREF(s);
    names->emplace(std::string(name), s);
  }
  return PyRef::steal(s);
}

}  // namespace velmo::py

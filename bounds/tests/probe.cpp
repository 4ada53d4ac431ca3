// A library that carries bounds-checked functions and nothing of its own to export.
namespace {
[[maybe_unused]] int probe_local = 0;
}
